// The run feedback: what each engine event does to the frame, the Send Log
// lines with their colours and prefixes, the statistics, and the sink that
// receives the events through the engine's event window and queue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/KvEngineInProcess.h"
#include "mailer/core/send_feedback.h"
#include "mailer/tests/support.h"
#include "platform/com/bstr.h"
#include "tests/support/file_size_limit.h"

namespace kv::mailer {
namespace {

// Drives the send feedback with a recording view and a scripted run info in place of the frame and
// the engine, then through the event sink, and last with the engine's own SMTP client. A test sets
// fields on the fakes, fires events and compares what the view recorded. A run opens with
// OnSendStart for pass 1, takes progress and record events, and closes with OnSendComplete; the
// record count given at the start is the total that later progress is shown against. In the queued
// tests nothing reaches the view until the test thread drains the event queue with RunUntil, so
// the checks come after that call.
struct Line {
  std::string text;
  LogColour colour;
  // Kept as a flag because the recorded text carries no time of its own; that is what lets the
  // tests compare whole lines exactly.
  bool timed;
};

// Records what the frame is asked to do.
class RecordingView final : public ISendFeedbackView {
 public:
  bool visible = true;
  // Becomes true in CreateProgressWindow and stays so, which is how a second pass finds the window
  // already there and progressCreated can stay at 1.
  bool progressExists = false;
  int progressCreated = 0;
  std::vector<std::string> captions;
  std::vector<int32_t> resets;
  // Three states matter here: shown, hidden, and never asked. A plain bool could not tell a retry
  // pass that leaves the window alone from one that hides it.
  std::optional<bool> progressShown;
  // Starts with a text that no run produces, so an empty label proves that SetRetryLabel was
  // really called with an empty string.
  std::string retryLabel = "<unset>";
  int32_t overall = 0;
  // Number of worker bars this view pretends to have, so valid thread indexes are 0 and 1.
  // SetThreadBar drops other indexes without recording them.
  int bars = 2;
  std::vector<std::tuple<int, int32_t, int32_t>> threadBars;
  int outputShown = 0;
  std::vector<bool> modes;
  std::vector<std::pair<int32_t, int32_t>> statusProgress;
  int statusResets = 0;
  int logCleared = 0;
  std::vector<Line> log;
  int previewRefreshed = 0;

  bool FrameVisible() const override { return visible; }
  bool HasProgressWindow() const override { return progressExists; }
  void CreateProgressWindow() override {
    progressExists = true;
    ++progressCreated;
  }
  void SetProgressCaption(const std::string& c) override { captions.push_back(c); }
  // Setting the overall bar back to zero belongs to the contract: StepOverallBar counts up from
  // here, and its return value is the position the tests later find in the status bar progress.
  void ResetProgressBars(int32_t n) override {
    resets.push_back(n);
    overall = 0;
  }
  void ShowProgressWindow(bool show) override { progressShown = show; }
  void SetRetryLabel(const std::string& t) override { retryLabel = t; }
  int32_t StepOverallBar() override { return ++overall; }
  void SetThreadBar(int t, int32_t p, int32_t n) override {
    if (t >= 0 && t < bars) threadBars.emplace_back(t, p, n);
  }
  void ShowOutputBar() override { ++outputShown; }
  void SetStatusBarMode(bool sending) override { modes.push_back(sending); }
  void SetStatusProgress(int32_t p, int32_t n) override { statusProgress.emplace_back(p, n); }
  void ResetStatusProgress() override { ++statusResets; }
  // Empties the recorded lines as the real log would be emptied, so after the first pass of a run
  // log[0] is that run's first line, whatever earlier runs in the same test wrote.
  void ClearSendLog() override {
    ++logCleared;
    log.clear();
  }
  void AppendSendLog(const std::string& t, LogColour c, bool timed) override { log.push_back({t, c, timed}); }
  void RefreshPreviewIfActive() override { ++previewRefreshed; }
  // An empty string means that the log file is fine; any other text is the file's path, which the
  // feedback puts at the end of its warning line.
  std::string SendLogFileProblem() const override { return logProblem; }
  std::string logProblem;
};

// Answers from public fields, which tests may change after the feedback is built, because the
// values are asked for during the run and not at construction. The default host is the local
// relay, so a test that needs retry lines or remote statistics must set another host first.
class FakeRunInfo final : public IRunInfo {
 public:
  std::string host = "localhost";
  RunStatistics stats;
  std::string resultsError;
  std::string HostName() override { return host; }
  RunStatistics Statistics() override { return stats; }
  std::string ResultsFileError() override { return resultsError; }
};

class Feedback : public ::testing::Test {
 protected:
  RecordingView view;
  FakeRunInfo info;
  // Must stay below view and info: members are built in declaration order and destroyed in
  // reverse, and the feedback is constructed from both of them.
  SendFeedback fb{view, info};
};

// The arguments of OnSendStart are the number of passes, the current pass counted from 1, and the
// records in this pass. Pass 1 resets the log and the display mode. Pass 2 of 3 with 5 records
// adds one log line and sets the bars to 5, since only the records still to be sent count in a
// retry.
TEST_F(Feedback, FirstPassOpensTheRunAndRetryPassesOnlyRestartTheBars) {
  info.host = "smtp.example.test";
  fb.OnSendStart(3, 1, 40);
  EXPECT_EQ(view.progressCreated, 1);
  EXPECT_EQ(view.resets, std::vector<int32_t>{40});
  EXPECT_EQ(view.progressShown, std::optional<bool>(true));
  EXPECT_EQ(view.outputShown, 1);
  EXPECT_EQ(view.modes, std::vector<bool>{true});
  EXPECT_EQ(view.logCleared, 1);
  ASSERT_EQ(view.log.size(), 3u);
  EXPECT_EQ(view.log[0].text, "Log started");
  EXPECT_EQ(view.log[0].colour, kBlack);
  EXPECT_TRUE(view.log[0].timed);
  EXPECT_EQ(view.log[1].text, "Start sending...");
  EXPECT_EQ(view.log[1].colour, kDarkGreen);
  EXPECT_TRUE(view.log[1].timed);
  EXPECT_EQ(view.log[2].text, "-------- Retry 1 of 3 -------- ");
  EXPECT_EQ(view.log[2].colour, kBlack);
  EXPECT_FALSE(view.log[2].timed);
  EXPECT_EQ(view.retryLabel, "Retry 1 of 3");
  EXPECT_EQ(fb.passRecordCount(), 40);

  // The retry pass: same window (caption back), log kept, visibility untouched.
  view.progressShown.reset();
  fb.OnSendStart(3, 2, 5);
  EXPECT_EQ(view.progressCreated, 1);
  // Comparing the whole vector also pins the first pass: a newly created window gets no caption
  // through this call, so the single entry comes from pass 2.
  EXPECT_EQ(view.captions, std::vector<std::string>{"Sending mail..."});
  EXPECT_EQ(view.resets, (std::vector<int32_t>{40, 5}));
  EXPECT_FALSE(view.progressShown.has_value());
  EXPECT_EQ(view.logCleared, 1);
  EXPECT_EQ(view.modes.size(), 1u);
  ASSERT_EQ(view.log.size(), 4u);
  EXPECT_EQ(view.log[3].text, "-------- Retry 2 of 3 -------- ");
  EXPECT_EQ(view.retryLabel, "Retry 2 of 3");
  EXPECT_EQ(fb.passRecordCount(), 5);
  EXPECT_EQ(view.previewRefreshed, 2);
}

TEST_F(Feedback, LocalRelayInAnyCaseHasNoRetryLineAndHidesTheLabel) {
  // Each spelling needs its own view and feedback, as the label and the log would otherwise carry
  // over from the host before. Two log lines remain, "Log started" and "Start sending...", even
  // though three passes were announced.
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost"}) {
    RecordingView v;
    FakeRunInfo i;
    i.host = host;
    SendFeedback f(v, i);
    f.OnSendStart(3, 1, 10);
    EXPECT_EQ(v.retryLabel, "") << host;
    ASSERT_EQ(v.log.size(), 2u) << host;
  }
}

TEST_F(Feedback, HiddenFrameKeepsTheProgressWindowHidden) {
  view.visible = false;
  fb.OnSendStart(1, 1, 10);
  // The value false, rather than an empty optional, shows that the window is explicitly told to
  // hide and not merely left unshown.
  EXPECT_EQ(view.progressShown, std::optional<bool>(false));
}

TEST_F(Feedback, RecordResultsBecomeTimedLinesColouredByResult) {
  fb.OnSendStart(1, 1, 3);
  view.log.clear();
  // The engine separates address and result with a comma and a tab. The first tab turns into a
  // space and later ones stay, as the third row shows with its second tab intact; a message
  // without a tab passes through unchanged. The colour follows the code and not the text: black
  // for success, dark red for the failure codes listed here.
  struct Case {
    int16_t code;
    std::string message, line;
    LogColour colour;
  } cases[] = {
      {seSuccess, "ann@example.test,\tMessage sent", "ann@example.test, Message sent", kBlack},
      {seBadEmail, "bad-address,\tBad e-mail address", "bad-address, Bad e-mail address", kDarkRed},
      {seConnect, "a@b.test,\tConnect failed,\tagain", "a@b.test, Connect failed,\tagain", kDarkRed},
      {seFilter, "no tab here", "no tab here", kDarkRed},
  };
  int32_t step = 0;
  for (const Case& c : cases) {
    fb.OnProgressTotal(1, c.code, c.message);
    ++step;
    ASSERT_EQ(view.log.size(), static_cast<size_t>(step));
    EXPECT_EQ(view.log.back().text, c.line);
    EXPECT_EQ(view.log.back().colour, c.colour) << c.message;
    EXPECT_TRUE(view.log.back().timed);
    // The position comes from the overall bar and the total from OnSendStart. Four records are
    // sent into a run announced with three, so the last pair is (4, 3): the position is not capped
    // at the total.
    EXPECT_EQ(view.statusProgress.back(), std::make_pair(step, 3));
  }
  // The worker's bar went back to zero after each record.
  EXPECT_EQ(view.threadBars.back(), std::make_tuple(1, 0, 0));
}

// The engine may run more workers than the window has bars. Index 7 with two bars leaves no bar
// entry, yet the finished record still counts and is logged. The later call with index 1 proves
// that the empty list came from the index and not from progress events being ignored.
TEST_F(Feedback, WorkerIndexBeyondTheBarsTouchesOnlyTheOverallBarAndTheLog) {
  fb.OnSendStart(1, 1, 2);
  view.threadBars.clear();
  fb.OnSendProgressThread(7, 100, 400);
  fb.OnProgressTotal(7, seSuccess, "x@y.test,\tok");
  EXPECT_TRUE(view.threadBars.empty());
  EXPECT_EQ(view.overall, 1);
  EXPECT_EQ(view.log.back().text, "x@y.test, ok");
  fb.OnSendProgressThread(1, 100, 400);
  EXPECT_EQ(view.threadBars.back(), std::make_tuple(1, 100, 400));
}

// "Done." only when the run's results file was written whole; when the
// engine tells at the run's end that it could not be created or written to
// its end, its text takes the place of "Done.", in dark red. A send log file
// that cannot be written is said at the start of the run.
TEST_F(Feedback, ResultsOrLogNotWrittenIsReportedNotDone) {
  struct {
    const char* what;
    std::string error;
    std::string want;
    LogColour colour;
    bool lost;
  } cases[] = {
      {"written whole, or none asked for", "", "Done.", kDarkGreen, false},
      {"not created",
       "The results file \"/l/News_results.csv\" could not be created: Is a directory; no results were written",
       "The results file \"/l/News_results.csv\" could not be created: Is a directory; no results were written",
       kDarkRed, true},
      {"incomplete",
       "The results file \"/l/News_results.csv\" could not be written from record 4 on: File too large; the file is "
       "incomplete",
       "The results file \"/l/News_results.csv\" could not be written from record 4 on: File too large; the file is "
       "incomplete",
       kDarkRed, true},
  };
  // One feedback object goes through three runs, and each OnSendStart with pass 1 clears the log,
  // so the outcome is found by counting from the end: "Saving results..." third from last, then
  // the outcome, then "Log finished". Counting from the front would depend on how many statistics
  // lines precede them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    info.resultsError = c.error;
    fb.OnSendStart(1, 1, 3);
    fb.OnSendComplete();
    ASSERT_GE(view.log.size(), 3u);
    const Line& outcome = view.log[view.log.size() - 2];
    EXPECT_EQ(view.log[view.log.size() - 3].text, "Saving results...");
    EXPECT_EQ(outcome.text, c.want);
    EXPECT_EQ(outcome.colour, c.colour);
    EXPECT_TRUE(outcome.timed);
    EXPECT_EQ(view.log.back().text, "Log finished");
    EXPECT_EQ(fb.resultsLost(), c.lost);
  }

  view.logProblem = "/l/kvmailer.log";
  // With the local host there is no retry line, so the warning directly follows "Log started" and
  // "Start sending..." and sits at index 2. It is written at the start, before any record, and
  // leaves the run going.
  fb.OnSendStart(1, 1, 3);
  ASSERT_GE(view.log.size(), 3u);
  EXPECT_EQ(view.log[2].text, "The send log file could not be written, this log is on screen only: /l/kvmailer.log");
  EXPECT_EQ(view.log[2].colour, kDarkRed);
}

TEST_F(Feedback, CompletionWritesStatisticsForTheRemoteServer) {
  info.host = "smtp.example.test";
  // The fields are, in order: messages in the source, prepared, parsed, sent, then failures by
  // attachment, connection and transmission. The numbers agree with each other, as 88 parsed less
  // 80 sent is 8, which is also 1 + 2 + 5; keep that when changing them, because the expected text
  // states 8.
  info.stats = {100, 90, 88, 80, 1, 2, 5};
  fb.OnSendStart(1, 1, 100);
  // Dropping the opening lines lets the comparison below cover the full output of OnSendComplete,
  // including its order.
  view.log.clear();
  fb.OnSendComplete();
  EXPECT_EQ(view.progressShown, std::optional<bool>(false));
  EXPECT_EQ(view.statusResets, 1);
  EXPECT_EQ(view.modes.back(), false);
  std::vector<std::string> texts;
  for (const Line& l : view.log) texts.push_back(l.text);
  const std::vector<std::string> want{
      "Complete.",
      "-------- Statistics --------",
      "100 messages in the data source",
      "90 messages prepared for parsing (the rest was excluded or did not match filter or had SKIP command)",
      "88 messages successfully parsed",
      "80 messages successfully sent",
      "8 messages failed, including",
      "1 with failed attachments",
      "2 during connection phase",
      "5 during transmission phase",
      "----------------------------",
      "Saving results...",
      "Done.",
      "Log finished"};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(view.log.front().colour, kDarkGreen);
  EXPECT_TRUE(view.log.front().timed);
  // Indexes 1 to 10 are the statistics block from its heading to the closing dashes, navy and
  // without a time. Index 0 is "Complete." and 11 to 13 are the saving, outcome and closing lines,
  // so adding a statistics line moves these bounds.
  for (size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(view.log[i].colour, kNavy) << view.log[i].text;
    EXPECT_FALSE(view.log[i].timed) << view.log[i].text;
  }
  EXPECT_EQ(view.log[11].colour, kDarkGreen);
  EXPECT_EQ(view.log[13].colour, kBlack);
  EXPECT_TRUE(view.log[13].timed);
  EXPECT_FALSE(fb.sending());
}

TEST_F(Feedback, LocalRelayStatisticsCountDeliveriesToTheLocalServer) {
  info.stats = {3, 3, 3, 3, 0, 0, 0};
  // The second argument selects the local relay wording: messages count as delivered to the local
  // server instead of sent, and with no failures in the numbers the block goes straight to the
  // closing dashes.
  EXPECT_EQ(StatisticsLines(info.stats, true),
            (std::vector<std::string>{
                "-------- Statistics --------", "3 messages in the data source",
                "3 messages prepared for parsing (the rest was excluded or did not match filter or had SKIP "
                "command)",
                "3 messages successfully parsed", "3 messages delivered to local server",
                "----------------------------"}));
}

// ---- the sink ------------------------------------------------------------

TEST(SendEventSink, InvokeCallsTheHandlerAndRefusesBadArguments) {
  RecordingView view;
  FakeRunInfo info;
  SendFeedback fb(view, info);
  auto sink = SendEventSink::Create(&fb);
  namespace dk = dispid::KvSmtpClientEvents;
  // Arguments stand in the order of the handler's parameters, not reversed as in a COM DISPPARAMS
  // array. That is why the last value, 9, comes out as the pass record count.
  std::vector<Variant> start{Variant::I2(2), Variant::I2(1), Variant::I4(9)};
  EXPECT_EQ(sink->Invoke(dk::OnSendStart, DISPATCH_METHOD, start, nullptr), S_OK);
  EXPECT_EQ(fb.passRecordCount(), 9);
  std::vector<Variant> total{Variant::I2(0), Variant::I2(0), Variant::Str(std::u16string(u"a@b.test,\tok"))};
  EXPECT_EQ(sink->Invoke(dk::OnProgressTotal, DISPATCH_METHOD, total, nullptr), S_OK);
  EXPECT_EQ(view.log.back().text, "a@b.test, ok");

  // A missing argument is answered with the same code as one of the wrong type, so callers cannot
  // tell the two apart by the result. An unknown event id has a code of its own.
  std::vector<Variant> shortArgs{Variant::I2(0)};
  EXPECT_EQ(sink->Invoke(dk::OnProgressTotal, DISPATCH_METHOD, shortArgs, nullptr), DISP_E_TYPEMISMATCH);
  std::vector<Variant> wrongType{Variant::I2(0), Variant::I2(0), Variant::I4(5)};
  EXPECT_EQ(sink->Invoke(dk::OnProgressTotal, DISPATCH_METHOD, wrongType, nullptr), DISP_E_TYPEMISMATCH);
  std::vector<Variant> none;
  EXPECT_EQ(sink->Invoke(99, DISPATCH_METHOD, none, nullptr), DISP_E_MEMBERNOTFOUND);

  DISPID id = 0;
  EXPECT_EQ(sink->GetIDsOfNames(u"OnSendComplete", &id), S_OK);
  EXPECT_EQ(id, dk::OnSendComplete);
  EXPECT_EQ(sink->GetIDsOfNames(u"Nope", &id), DISP_E_UNKNOWNNAME);

  // Detached: events are taken and go nowhere.
  sink->Detach();
  EXPECT_EQ(sink->Invoke(dk::OnSendComplete, DISPATCH_METHOD, none, nullptr), S_OK);
  // The run started at the top of this test is still open: the completion event was accepted with
  // S_OK after Detach but did not reach the feedback, or sending would be false.
  EXPECT_TRUE(fb.sending());
}

// Engine events posted by worker threads reach the frame on the thread that
// drains the queue, in order, and never on the workers.
TEST(SendEventSink, EventsFromWorkersArriveThroughTheQueueOnItsThread) {
  auto queue = kv::sys::EventQueue::Create();
  auto cp = kv::ConnectionPoint::Create(nullptr, _IKvSmtpClientEvents::iid);
  kv::engine::SmtpClientEventPoster window(cp.get(), queue);

  class ThreadCheckingView final : public ISendFeedbackView {
   public:
    // Taken when the view is built, which happens on the test thread. That thread also drains the
    // queue, so Check counts each call made from a worker.
    std::thread::id owner = std::this_thread::get_id();
    int wrongThread = 0;
    std::vector<std::string> lines;
    void Check() {
      if (std::this_thread::get_id() != owner) ++wrongThread;
    }
    bool FrameVisible() const override { return true; }
    bool HasProgressWindow() const override { return true; }
    void CreateProgressWindow() override { Check(); }
    void SetProgressCaption(const std::string&) override { Check(); }
    void ResetProgressBars(int32_t) override { Check(); }
    void ShowProgressWindow(bool) override { Check(); }
    void SetRetryLabel(const std::string&) override { Check(); }
    int32_t StepOverallBar() override {
      Check();
      return 0;
    }
    void SetThreadBar(int, int32_t, int32_t) override { Check(); }
    void ShowOutputBar() override { Check(); }
    void SetStatusBarMode(bool) override { Check(); }
    void SetStatusProgress(int32_t, int32_t) override { Check(); }
    void ResetStatusProgress() override { Check(); }
    void ClearSendLog() override { Check(); }
    void AppendSendLog(const std::string& t, LogColour, bool) override {
      Check();
      lines.push_back(t);
    }
    void RefreshPreviewIfActive() override { Check(); }
  } view;
  FakeRunInfo info;
  SendFeedback fb(view, info);
  auto sink = SendEventSink::Create(&fb);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);

  constexpr int kWorkers = 4, kPerWorker = 250;
  // Posted before the workers exist, so the start is queued ahead of their events. Otherwise the
  // log clearing of the first pass could wipe out record lines that had already arrived.
  window.PostSendStart(1, 1, kWorkers * kPerWorker);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop changes it while threads are
    // starting. The poster is shared by reference and must outlive the threads, which the joins
    // below ensure.
    workers.emplace_back([&window, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        window.PostProgressThread(static_cast<int16_t>(w), i, kPerWorker);
        const std::string line =
            std::string("w").append(std::to_string(w)).append("-").append(std::to_string(i)).append(",\tok");
        window.PostProgressTotal(w, seSuccess, Bstr(kv::Utf8ToUtf16(line)));
      }
    });
  }
  // Joining first places the completion event behind all 1000 records; posted earlier, it could
  // overtake some of them and end the run too soon.
  for (auto& t : workers) t.join();
  window.PostSendComplete();
  // Delivery happens inside this call, on this thread. The condition waits for the last log line
  // as well as for the end of sending, and the ten seconds turn a lost event into a failure
  // instead of a hang.
  ASSERT_TRUE(queue->RunUntil([&] { return !fb.sending() && !view.lines.empty() && view.lines.back() == "Log finished"; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(view.wrongThread, 0);
  // Every record's line is there, each worker's in its own order.
  std::vector<int> next(kWorkers, 0);
  int records = 0;
  for (const std::string& l : view.lines) {
    // Skips the lines that belong to the run itself, such as "Log started" and the statistics, and
    // keeps those of the form "w2-17, ok".
    if (l.size() < 2 || l[0] != 'w' || l.find(", ok") == std::string::npos) continue;
    // Reads one digit, which suffices for four workers; ten or more would need real parsing.
    // Workers may interleave freely, so each has its own counter, and a lost, repeated or swapped
    // record of a worker breaks the comparison.
    const int w = l[1] - '0';
    EXPECT_EQ(l, "w" + std::to_string(w) + "-" + std::to_string(next[w]) + ", ok");
    ++next[w];
    ++records;
  }
  EXPECT_EQ(records, kWorkers * kPerWorker);
  // Ends the subscription while the sink and the feedback still exist. The connection point was
  // declared before them and is therefore destroyed after them.
  cp->Unadvise(cookie);
}

// ---- with the engine's client ---------------------------------------------

using kv::test::FileSizeLimit;

// A test run of five records through the engine's client whose results file
// cannot be created (a folder has its name) or not written to its end (a
// full disk): the overall bar steps once per record, each record has its
// own black line, and the engine's reason takes the place of "Done." in
// dark red.
TEST(SendFeedbackWithTheEngine, TheResultsFileErrorComesWithTheEndNotAsARecord) {
  kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
  const std::string dir = test::ScratchDir("feedback-engine");
  const std::string csv = dir + "/people.csv";
  // The stream is a temporary and closes at the end of this statement, so the file is complete on
  // disk before the provider opens it. The header row supplies the field name "Email" used below
  // and is not a record, which leaves five.
  std::ofstream(csv, std::ios::binary) << "Email,Name\r\nr1@example.test,A\r\nr2@example.test,B\r\n"
                                          "r3@example.test,C\r\nr4@example.test,D\r\nr5@example.test,E\r\n";
  ComPtr<IKvProject> project;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_EQ(project->CreateNew(Bstr(u"")), S_OK);
  ComPtr<IKvDataProvider> provider;
  ASSERT_EQ(project->get_DataProvider(provider.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_TRUE(provider);
  provider->put_FirstRowHeader(VARIANT_TRUE);
  ASSERT_EQ(provider->OpenDb(Bstr::FromUtf8(csv), dtCsv), S_OK);
  ASSERT_EQ(project->put_ReceiptDbField(Bstr(u"Email")), S_OK);
  ASSERT_EQ(project->put_SenderEmail(Bstr(u"shop@example.test")), S_OK);
  ASSERT_EQ(project->put_PlainText(Bstr(u"Hello")), S_OK);
  ComPtr<IKvSmtpClient> client;
  ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvSmtpClient, &client), S_OK);
  ASSERT_EQ(client->putref_Project(project.get()), S_OK);
  client->put_HostName(Bstr(u"mail.example.test"));
  // A single worker keeps the results in record order, without which "from record 3 on" would not
  // be a fixed expectation.
  client->put_ThreadCount(1);
  client->put_RetryCount(1);

  const std::string folder = dir + "/News_results.csv";
  // Opening a directory for writing fails even for a privileged user, so this case does not depend
  // on file permissions.
  std::filesystem::create_directories(folder);
  const std::string file = dir + "/Full_results.csv";
  struct Case {
    const char* what;
    std::string logFile;
    rlim_t limit;  // 0: none
    std::string want;
  } cases[] = {
      {"not created", folder, 0,
       "The results file \"" + folder + "\" could not be created: Is a directory; no results were written"},
      {"not written to its end", file, 2 * std::string("r1@example.test,0\r\n").size() + 4,
       "The results file \"" + file + "\" could not be written from record 3 on: File too large; the file is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingView view;
    EngineRunInfo info(client.get(), project.get());
    SendFeedback fb(view, info);
    auto sink = SendEventSink::Create(&fb);
    DWORD cookie = 0;
    // The cast goes through IDispatch to state which of the sink's base interfaces provides the
    // IUnknown.
    ASSERT_EQ(kv::AtlAdvise(client.get(), static_cast<IUnknown*>(static_cast<IDispatch*>(sink.get())),
                            _IKvSmtpClientEvents::iid, &cookie),
              S_OK);
    client->put_LogFile(Bstr::FromUtf8(c.logFile));
    {
      // The limit exists only inside this block, and only when the case asks for one. It has to
      // cover the event loop as well as SendMail, since the run ends only when its last event has
      // been handled.
      std::optional<FileSizeLimit> full;
      if (c.limit) full.emplace(c.limit);
      ASSERT_EQ(client->SendMail(VARIANT_TRUE), S_OK);
      ASSERT_TRUE(kv::sys::EventQueue::ForCurrentThread()->RunUntil(
          [&] { return !view.log.empty() && view.log.back().text == "Log finished"; }, std::chrono::seconds(60)));
    }
    kv::AtlUnadvise(client.get(), _IKvSmtpClientEvents::iid, cookie);

    EXPECT_EQ(view.overall, 5);
    EXPECT_EQ(view.statusProgress.back(), std::make_pair(5, 5));
    int records = 0;
    for (const Line& l : view.log) {
      // A search backwards from position 0 is a prefix test. A line beginning with a comma would
      // be a record without an address, the form a results file error would take if it were
      // reported as a record.
      EXPECT_NE(l.text.rfind(", ", 0), 0u) << l.text;
      if (l.text.find(", Message sent") == std::string::npos) continue;
      ++records;
      EXPECT_EQ(l.colour, kBlack) << l.text;
    }
    // All five records count as sent even though their results were not all stored: losing the
    // results file does not stop the run or turn a record into a failure.
    EXPECT_EQ(records, 5);
    ASSERT_GE(view.log.size(), 3u);
    EXPECT_EQ(view.log[view.log.size() - 3].text, "Saving results...");
    EXPECT_EQ(view.log[view.log.size() - 2].text, c.want);
    EXPECT_EQ(view.log[view.log.size() - 2].colour, kDarkRed);
    EXPECT_TRUE(fb.resultsLost());
  }
  // The client lets go of the project before the project is closed, and the folder with the data
  // source is removed last.
  client->putref_Project(nullptr);
  project->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::mailer
