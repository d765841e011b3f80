// The window's logic without widgets: the data exchange, the Start/Stop,
// Pause/Resume and Close state table over a fake worker, the configuration
// commands, the Setup and Results buttons, and the real worker's reports
// reaching the window through the posting queue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "checker/app/check_worker.h"
#include "checker/app/checker_controller.h"
#include "checker/app/setup_exchange.h"
#include "platform/net/tests/support/script_server.h"

namespace kv::checker::app {
namespace {

// Fields held in a map. Set checks nothing, so a test can put text such as "x1" into the interval,
// and a field that was not set reads as an empty string.
class FakeFields : public ISetupFields {
 public:
  std::string Get(Field f) const override {
    auto it = values.find(f);
    return it == values.end() ? std::string() : it->second;
  }
  void Set(Field f, const std::string& v) override { values[f] = v; }
  void Focus(Field f) override { focused.push_back(f); }
  void Beep() override { ++beeps; }
  std::map<Field, std::string> values;
  std::vector<Field> focused;
  int beeps = 0;
};

// Keeps what the controller shows or asks, and answers its questions from values the test sets
// beforehand.
class FakeView : public ICheckerView {
 public:
  void SetStartStop(const std::string& label) override { startStop = label; }
  void SetPause(const std::string& label, bool enabled) override {
    pause = label;
    pauseEnabled = enabled;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowRunError(const std::string& text) override { runErrors.push_back(text); }
  bool AskYesNo(const std::string& q) override {
    questions.push_back(q);
    return answerYes;
  }
  // Hands out the queued paths in order; an empty queue acts as a cancelled dialog. The dialog is
  // recorded in both cases, so a test can tell a cancelled one from one that was not opened.
  std::optional<std::string> ChooseFile(FileDialog which) override {
    dialogs.push_back(which);
    if (chosen.empty()) return std::nullopt;
    std::string c = chosen.front();
    chosen.pop_front();
    return c;
  }
  void AppendLog(const std::string& text) override { log += text; }
  void ClearLog() override { log.clear(); }
  void OpenUrl(const std::string& url) override { urls.push_back(url); }
  void EndProgram() override { ended = true; }

  std::string startStop, pause;
  // Starts as true, so that finding it false shows the controller disabled the button.
  bool pauseEnabled = true;
  std::vector<std::string> messages, runErrors, questions, urls;
  std::vector<FileDialog> dialogs;
  std::deque<std::string> chosen;
  bool answerYes = true;
  std::string log;
  bool ended = false;
};

// Records what the controller asks of the worker; the test plays the
// worker's reports. Join on a worker that has not ended fails the test:
// it would block the window.
class FakeWorker : public ICheckWorker {
 public:
  void Start(const CheckerSettings& s, uint64_t g) override {
    EXPECT_FALSE(exists) << "a new worker while the last one was not joined";
    started.push_back(s);
    // The number the controller gave this run. Tests send it back with each report, and a report
    // under an older number counts as stale.
    generation = g;
    exists = true;
    ended = false;
    paused = false;
  }
  void SetSettings(const CheckerSettings& s) override { settings = s; }
  // Leaves ended alone: the test decides when the worker ends. Setting ended before the request
  // plays a worker that stops at once; leaving it false plays one still busy.
  void RequestStop() override {
    ++stopRequests;
    paused = false;
  }
  bool HasWorker() const override { return exists; }
  bool WorkerHasEnded() const override { return ended; }
  void Join() override {
    EXPECT_TRUE(ended) << "Join would block the window";
    exists = false;
    ++joins;
  }
  void Pause() override { paused = true; }
  void Resume() override { paused = false; }
  void LogCleared() override { ++logClears; }

  std::vector<CheckerSettings> started;
  CheckerSettings settings;
  uint64_t generation = 0;
  bool exists = false, ended = true, paused = false;
  int stopRequests = 0, joins = 0, logClears = 0;
};

// Empties the folder first, so files of an earlier run cannot sway a test. Tests must use
// different names, or one would wipe the other's files.
std::string TmpDir(const std::string& name) {
  const char* base = std::getenv("KV_TEST_TMP");
  std::string dir = std::string(base ? base : "/tmp") + "/checker_app_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- data exchange ----

TEST(SetupExchange, IntervalTextsAsTheFieldHoldsThem) {
  // The whole text has to be a number that fits 32 bits: spaces around it are accepted, "1a" is
  // not, and 2147483648 is one past the largest value. The range is not that of the page's spin,
  // so 150 and -3 pass.
  const struct {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {{"0", 0},          {"12", 12},       {" 7 ", 7},         {"150", 150},
               {"-3", -3},        {"", std::nullopt}, {"abc", std::nullopt}, {"1a", std::nullopt},
               {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"99999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseInterval(c.text), c.want) << c.text;
}

// The record is not left untouched on failure. The interval is read first and goes from 5 to 0,
// then ToRecord returns false, so the server and the check box keep their old values.
TEST(SetupExchange, BadIntervalStoresZeroBeepsFocusesAndTransfersNothingElse) {
  FakeFields f;
  CheckerSettings record;
  record.interval = 5;
  record.server = "old.example.org";
  FromRecord(record, f);
  f.Set(Field::Interval, "x1");
  f.Set(Field::Server, "new.example.org");
  f.Set(Field::RemoveAll, "1");
  EXPECT_FALSE(ToRecord(f, &record));
  EXPECT_EQ(record.interval, 0);
  EXPECT_EQ(record.server, "old.example.org");
  EXPECT_FALSE(record.removeAllMessages);
  EXPECT_EQ(f.beeps, 1);
  EXPECT_EQ(f.focused, std::vector<Field>{Field::Interval});
}

TEST(SetupExchange, EveryFieldRoundTrips) {
  CheckerSettings a;
  a.interval = 3;
  a.removeAllMessages = true;
  a.exclusionListFile = "/x/exlist.csv";
  a.logFile = "/x/ravelin.log";
  a.server = "pop.example.org:1110";
  a.login = "bob";
  a.password = "p&<w>";
  a.unsubscribeWords = "stop;quit";
  a.bouncedWords = "Returned mail";
  FakeFields f;
  FromRecord(a, f);
  EXPECT_EQ(f.Get(Field::Interval), "3");
  EXPECT_EQ(f.Get(Field::RemoveAll), "1");
  // A fresh record rather than a copy of a: a field that ToRecord skipped would hold its default
  // here instead of a's value.
  CheckerSettings b;
  ASSERT_TRUE(ToRecord(f, &b));
  EXPECT_EQ(b.interval, a.interval);
  EXPECT_EQ(b.removeAllMessages, a.removeAllMessages);
  EXPECT_EQ(b.exclusionListFile, a.exclusionListFile);
  EXPECT_EQ(b.logFile, a.logFile);
  EXPECT_EQ(b.server, a.server);
  EXPECT_EQ(b.login, a.login);
  EXPECT_EQ(b.password, a.password);
  EXPECT_EQ(b.unsubscribeWords, a.unsubscribeWords);
  EXPECT_EQ(b.bouncedWords, a.bouncedWords);
}

// A port is split off only when the text is one host, one colon and a number from 1 to 65535.
// Otherwise the whole text stays the host and the port is 110, so "host:65536" is kept as typed
// and "::1" is not cut at its last colon.
TEST(SetupExchange, ServerFieldWithAndWithoutPort) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {{"pop.example.org", "pop.example.org", 110}, {"127.0.0.1:10110", "127.0.0.1", 10110},
               {"host:0", "host:0", 110},                   {"host:65536", "host:65536", 110},
               {"host:", "host:", 110},                     {"host:1x", "host:1x", 110},
               {"::1", "::1", 110},                         {":995", ":995", 110}};
  for (const auto& c : cases) {
    std::string host;
    // Starts at 0, which no case expects, so a port left unset would show.
    uint16_t port = 0;
    SplitServer(c.text, &host, &port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(SetupExchange, DialogsAndDefaultExtension) {
  EXPECT_STREQ(DialogSpec(FileDialog::ExclusionList).defaultName, "exlist");
  EXPECT_STREQ(DialogSpec(FileDialog::ExclusionList).defaultExt, "csv");
  EXPECT_STREQ(DialogSpec(FileDialog::LogFile).defaultName, "ravelin");
  EXPECT_FALSE(DialogSpec(FileDialog::OpenConfig).save);
  EXPECT_TRUE(DialogSpec(FileDialog::SaveConfigAs).save);
  EXPECT_EQ(WithDefaultExtension("/a/b", "cfg"), "/a/b.cfg");
  // The dot in the folder's name is not an extension; only the last part of the path counts.
  EXPECT_EQ(WithDefaultExtension("/a.d/b", "cfg"), "/a.d/b.cfg");
  EXPECT_EQ(WithDefaultExtension("/a/b.txt", "cfg"), "/a/b.txt");
  EXPECT_EQ(AboutVersionText(0), "Version 3.0") << "no date when the file's time is unknown";
  const std::string line = AboutVersionText(1797498454);  // December 2026
  // The prefix is 18 characters and the date 10, which makes 28, with the year in the last four.
  // Day and month are left unchecked, since they can shift with the time zone; the year cannot for
  // this time.
  EXPECT_EQ(line.substr(0, 18), "Version 3.0\nDate: ");
  EXPECT_EQ(line.size(), 28u) << line;
  EXPECT_EQ(line.substr(24), "2026");
}

// ---- state table ----

// The run state's table: each event where it applies, and where it does not
// (the state stays).
TEST(RunStates, EachEventMovesTheStateOnlyWhereItApplies) {
  using S = RunState;
  using E = RunEvent;
  struct Case {
    S from;
    E event;
    // No value means the event does not apply. That differs from Paused on RunBegins, which
    // applies and yields Paused again.
    std::optional<S> want;
  };
  // A start that has to wait runs Idle, WaitingForWorker, Launched, Running, by the events
  // StartLater, WorkerEnded and RunBegins. RunBegins is refused while waiting, because the new run
  // has no worker yet.
  const Case cases[] = {
      {S::Idle, E::Start, S::Launched},
      {S::Idle, E::StartLater, S::WaitingForWorker},
      {S::WaitingForWorker, E::WorkerEnded, S::Launched},
      {S::Launched, E::RunBegins, S::Running},
      {S::Idle, E::RunBegins, S::Running},  // the next run of a worker with an interval
      {S::Running, E::Pause, S::Paused},
      {S::Paused, E::Resume, S::Running},
      {S::Paused, E::RunBegins, S::Paused},
      {S::Paused, E::RunEnds, S::Idle},
      {S::Running, E::RunEnds, S::Idle},
      {S::Running, E::Reset, S::Idle},
      {S::WaitingForWorker, E::Reset, S::Idle},
      {S::Idle, E::Pause, std::nullopt},
      {S::Launched, E::Pause, std::nullopt},
      {S::Running, E::Resume, std::nullopt},
      {S::Running, E::Start, std::nullopt},
      {S::Idle, E::WorkerEnded, std::nullopt},
      {S::WaitingForWorker, E::RunBegins, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NextRunState(c.from, c.event), c.want)
        << "from " << static_cast<int>(c.from) << " on " << static_cast<int>(c.event);
}

// Drives a real controller over the three fakes. The test presses the buttons and also plays the
// worker's reports, so each interleaving is exact and needs no thread.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.Init();
    // Start refuses an empty server, so each test begins with one filled in. This sets the field
    // only; the controller's record gets it at the next transfer.
    fields.Set(Field::Server, "pop.example.org");
  }
  // The program's end may wait for the worker; nothing else may.
  void TearDown() override { worker.ended = true; }
  // The worker's run begins / ends, as it reports them.
  void RunBegins() { controller.OnRunButtons(worker.generation, true); }
  // Ends the run, not the worker: one with an interval stays alive and sleeps until its next run.
  // WorkerEnds plays the end of the worker itself.
  void RunEnds() { controller.OnRunButtons(worker.generation, false); }
  void WorkerEnds() {
    // Set before the report, because the controller joins the worker while handling it and the
    // fake's Join fails unless the worker has ended.
    worker.ended = true;
    controller.OnWorkerEnded(worker.generation);
  }
  void ExpectButtons(const char* startStop, const char* pause, bool pauseEnabled) {
    EXPECT_EQ(view.startStop, startStop);
    EXPECT_EQ(view.pause, pause);
    EXPECT_EQ(view.pauseEnabled, pauseEnabled);
  }

  FakeView view;
  FakeFields fields;
  FakeWorker worker;
  // Declared last, so it is destroyed first, while the view, fields and worker it points to still
  // exist.
  CheckerController controller{&view, &fields, &worker, [] { return std::string("https://help.example.org/"); }};
};

// A refused start must leave the state at Idle. Were it left at Launched, Close would be ignored
// and the window could not be closed.
TEST_F(Controller, IdleAtStartAndEmptyServerStartsNothing) {
  ExpectButtons("&Start", "&Pause", false);
  EXPECT_EQ(fields.Get(Field::UnsubscribeWords), "remove;unsubscribe");
  fields.Set(Field::Server, "");
  controller.StartStop();
  EXPECT_EQ(view.messages, std::vector<std::string>{"Please, specify POP3 server name"});
  EXPECT_EQ(fields.focused, std::vector<Field>{Field::Server});
  EXPECT_TRUE(worker.started.empty());
  EXPECT_TRUE(controller.Idle());
  EXPECT_TRUE(controller.Close());
  EXPECT_TRUE(view.ended);
}

TEST_F(Controller, RunThenStopMakesCloseWorkAndDropsTheAbandonedRunsReports) {
  fields.Set(Field::Server, "127.0.0.1:2110");
  controller.StartStop();
  ASSERT_EQ(worker.started.size(), 1u);
  // The worker gets the host and port already split, while the record keeps the text as typed.
  EXPECT_EQ(worker.started[0].server, "127.0.0.1");
  EXPECT_EQ(worker.started[0].port, 2110);
  EXPECT_EQ(controller.Settings().server, "127.0.0.1:2110") << "the record keeps the field's text";
  // The state is Launched here, before the first report of the run; Close has to be refused in
  // that gap too.
  EXPECT_FALSE(controller.Close()) << "started: not idle";
  RunBegins();
  ExpectButtons("&Stop", "&Pause", true);
  controller.OnLogAppend(worker.generation, "line 1\r\n");
  EXPECT_FALSE(controller.Close());
  EXPECT_FALSE(view.ended);

  // Stop in the middle of the run: asked, never waited for.
  const uint64_t abandoned = worker.generation;
  controller.StartStop();
  EXPECT_EQ(worker.stopRequests, 1);
  EXPECT_EQ(worker.joins, 0);
  ExpectButtons("&Start", "&Pause", false);
  EXPECT_TRUE(controller.Idle());
  // What the abandoned run still sends is dropped.
  controller.OnLogAppend(abandoned, "late line\r\n");
  controller.OnRunButtons(abandoned, false);
  controller.OnRunError(abandoned, "Unable to connect");
  EXPECT_EQ(view.log, "line 1\r\n");
  EXPECT_TRUE(view.runErrors.empty());
  // This report carries the abandoned number as well, yet it has to be accepted: it is what lets
  // the controller join the worker. Only the run's log, button and error reports are dropped.
  WorkerEnds();
  EXPECT_EQ(worker.joins, 1);
  EXPECT_FALSE(worker.exists);
  EXPECT_TRUE(controller.Close());
  EXPECT_TRUE(view.ended);
}

TEST_F(Controller, StartWhileTheWorkerSleepsStartsANewRun) {
  fields.Set(Field::Interval, "2");
  controller.StartStop();
  RunBegins();
  RunEnds();  // the worker now sleeps two hours
  ExpectButtons("&Start", "&Pause", false);
  // Idle speaks of the run, not of the worker, which still exists while it sleeps. Start therefore
  // has to replace it rather than assume there is none.
  EXPECT_TRUE(controller.Idle());
  const uint64_t first = worker.generation;

  // It ends at once on the stop request: joined, and the new run starts.
  worker.ended = true;
  // One call asks for the stop, finds the worker ended, joins it and starts the next. Without the
  // join, the fake's Start would fail on the worker that still exists.
  controller.StartStop();
  EXPECT_EQ(worker.stopRequests, 1);
  EXPECT_EQ(worker.joins, 1);
  ASSERT_EQ(worker.started.size(), 2u);
  EXPECT_EQ(worker.started[1].interval, 2);
  EXPECT_NE(worker.generation, first);
  controller.OnWorkerEnded(first);  // the old worker's late report changes nothing
  EXPECT_EQ(worker.joins, 1);
  RunBegins();
  ExpectButtons("&Stop", "&Pause", true);
}

TEST_F(Controller, StartWaitsForAWorkerThatIsStillEndingWithoutBlocking) {
  controller.StartStop();
  RunBegins();
  controller.PauseResume();
  // Start while paused: the old worker has not ended yet (say, still
  // inside a connect); the new run starts when it has.
  controller.StartStop();
  EXPECT_EQ(worker.stopRequests, 1);
  EXPECT_EQ(worker.started.size(), 1u);
  EXPECT_TRUE(controller.StartPending());
  EXPECT_FALSE(controller.Idle());
  EXPECT_FALSE(controller.Close());
  const uint64_t old = worker.generation;
  // The report itself brings the new run: the controller joins the old worker and then starts the
  // next, with no further press of the button.
  WorkerEnds();
  ASSERT_EQ(worker.started.size(), 2u);
  EXPECT_NE(worker.generation, old);
  EXPECT_FALSE(worker.paused) << "a new run starts unpaused";
  RunBegins();
  // Shows that the pause of the old run left nothing behind: the new run can be paused in the
  // ordinary way.
  controller.PauseResume();
  EXPECT_TRUE(worker.paused);
}

TEST_F(Controller, PauseHoldsResumeContinuesAndCloseIsIgnoredWhilePaused) {
  controller.StartStop();
  RunBegins();
  controller.PauseResume();
  EXPECT_TRUE(worker.paused);
  EXPECT_TRUE(controller.Paused());
  // Both buttons are live while paused: one starts afresh, the other continues.
  ExpectButtons("&Start", "&Resume", true);
  EXPECT_FALSE(controller.Close());
  EXPECT_FALSE(view.ended);

  controller.PauseResume();
  EXPECT_FALSE(worker.paused);
  ExpectButtons("&Stop", "&Pause", true);
  EXPECT_EQ(worker.started.size(), 1u) << "Resume continues the same run";
  EXPECT_EQ(worker.stopRequests, 0);

  // A pause that the run's end overtook is lifted, so the next run after
  // the sleep is not held.
  controller.PauseResume();
  // The state goes from Paused straight to Idle, and the controller also has to release the
  // worker. Otherwise the worker would wake for its next run and stay held, with the Pause button
  // disabled.
  RunEnds();
  EXPECT_FALSE(worker.paused);
  EXPECT_FALSE(controller.Paused());
  ExpectButtons("&Start", "&Pause", false);
  worker.ended = true;  // sleeping: it ends at once when told
  EXPECT_TRUE(controller.Close());
}

TEST_F(Controller, PauseWithoutARunDoesNothing) {
  controller.PauseResume();
  EXPECT_FALSE(worker.paused);
  EXPECT_FALSE(controller.Paused());
  ExpectButtons("&Start", "&Pause", false);
}

TEST_F(Controller, BadIntervalAtStartStartsNothing) {
  fields.Set(Field::Interval, "soon");
  controller.StartStop();
  EXPECT_TRUE(worker.started.empty());
  EXPECT_EQ(fields.beeps, 1);
  EXPECT_EQ(fields.focused, std::vector<Field>{Field::Interval});
  // The server was typed in SetUp but is still empty in the record, because the transfer stops at
  // the interval, its first field.
  EXPECT_EQ(controller.Settings().server, "") << "nothing after the interval was transferred";
  EXPECT_TRUE(view.messages.empty());
}

TEST_F(Controller, LaterRunsOfTheSameWorkerAreRunsInProgressToo) {
  fields.Set(Field::Interval, "1");
  controller.StartStop();
  RunBegins();
  RunEnds();
  EXPECT_TRUE(controller.Idle());
  // No press of Start comes before this one: RunBegins on Idle leads to Running, so a run the
  // worker starts by itself blocks Close and can be paused like the first.
  RunBegins();  // the run after the sleep
  EXPECT_FALSE(controller.Idle());
  EXPECT_FALSE(controller.Close());
  ExpectButtons("&Stop", "&Pause", true);
  RunEnds();
  worker.ended = true;  // a sleeping worker ends at once when told
  EXPECT_TRUE(controller.Close());
  // A sleeping worker has to be asked to stop even though no run is in progress; Close then joins
  // it before ending the program.
  EXPECT_EQ(worker.stopRequests, 1);
  EXPECT_FALSE(worker.exists) << "joined before the program ends";
}

TEST_F(Controller, RunErrorsAndLogOfTheLiveRunReachTheWindow) {
  controller.StartStop();
  RunBegins();
  controller.OnLogClear(worker.generation);
  controller.OnLogAppend(worker.generation, "a\r\n");
  controller.OnRunError(worker.generation, "There are no messages on server - nothing to process");
  EXPECT_EQ(view.log, "a\r\n");
  EXPECT_EQ(view.runErrors.size(), 1u);
  controller.ClearLog();
  EXPECT_EQ(view.log, "");
  // One call, although the log was cleared twice: the worker is told of the window's own command,
  // not of the clearing it reported itself.
  EXPECT_EQ(worker.logClears, 1);
}

// ---- configuration files and buttons ----

TEST_F(Controller, SaveAsWritesWhatReopensAndSaveAsksOnlyOnce) {
  const std::string dir = TmpDir("config");
  fields.Set(Field::Interval, "4");
  fields.Set(Field::ExclusionList, dir + "/exlist.csv");
  fields.Set(Field::Login, "bob");
  fields.Set(Field::Password, "s3cret");
  fields.Set(Field::RemoveAll, "1");
  view.chosen = {dir + "/as.cfg"};
  controller.SaveConfigAs();
  // Save As writes a copy and nothing more, so the next Save still has no file and asks for one.
  EXPECT_EQ(controller.CurrentConfig(), "") << "Save As leaves the current file";
  EXPECT_EQ(worker.settings.interval, 4) << "the next run reads the transferred record";

  view.chosen = {dir + "/first.cfg"};
  controller.SaveConfig();
  EXPECT_EQ(controller.CurrentConfig(), dir + "/first.cfg");
  fields.Set(Field::Login, "carol");
  // The queue of chosen paths is empty by now. A dialog here would count as cancelled, and "carol"
  // would not reach the file that is read back below.
  controller.SaveConfig();  // no dialog now
  EXPECT_EQ(view.dialogs, (std::vector<FileDialog>{FileDialog::SaveConfigAs, FileDialog::SaveConfig}));

  FakeView view2;
  FakeFields fields2;
  FakeWorker worker2;
  // A second controller with its own fakes, so what appears in its fields has come from the file
  // and not from shared state.
  CheckerController other(&view2, &fields2, &worker2, [] { return std::string(); });
  other.Init();
  view2.chosen = {dir + "/as.cfg"};
  other.LoadConfig();
  EXPECT_EQ(other.CurrentConfig(), dir + "/as.cfg");
  // Login is checked apart: as.cfg was saved while it was "bob", and the first controller's field
  // has since changed to "carol".
  for (Field f : {Field::Interval, Field::ExclusionList, Field::Server, Field::Password, Field::RemoveAll,
                  Field::UnsubscribeWords})
    EXPECT_EQ(fields2.Get(f), f == Field::Login ? "bob" : fields.Get(f)) << static_cast<int>(f);
  EXPECT_EQ(fields2.Get(Field::Login), "bob");
  // The password comes back in plain form for the worker, although the file does not contain it
  // that way.
  EXPECT_EQ(worker2.settings.password, "s3cret");
  ASSERT_TRUE(other.LoadConfigPath(dir + "/first.cfg"));
  EXPECT_EQ(fields2.Get(Field::Login), "carol");
  // The file holds the password only in its protected form.
  std::ifstream in(dir + "/as.cfg");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  // A file that does not load keeps the values and the current file.
  EXPECT_FALSE(other.LoadConfigPath(dir + "/missing.cfg"));
  EXPECT_EQ(view2.messages, std::vector<std::string>{"Unable to open file " + dir + "/missing.cfg"});
  EXPECT_EQ(fields2.Get(Field::Login), "carol");
  // The name changes only after a successful load, so a later Save cannot go to the path that
  // failed.
  EXPECT_EQ(other.CurrentConfig(), dir + "/first.cfg");
  EXPECT_TRUE(other.Close());
  // Closing also forgets the current file.
  EXPECT_EQ(other.CurrentConfig(), "");
}

TEST_F(Controller, SaveFailureIsShownAndCancelDoesNothing) {
  view.chosen = {};
  controller.SaveConfig();
  EXPECT_EQ(controller.CurrentConfig(), "");
  view.chosen = {"/nonexistent-folder/x.cfg"};
  controller.SaveConfig();
  ASSERT_EQ(view.messages.size(), 1u);
  // Finding the text at position 0 makes this a prefix check, which leaves room for a reason after
  // the path.
  EXPECT_EQ(view.messages[0].rfind("Unable to save file /nonexistent-folder/x.cfg", 0), 0u) << view.messages[0];
  EXPECT_EQ(controller.CurrentConfig(), "");
}

TEST_F(Controller, BrowseAndResetRefreshTheFieldsButNeverOverABadInterval) {
  fields.Set(Field::Login, "typed");
  view.chosen = {"/data/exlist.csv", "/data/ravelin.log"};
  controller.BrowseExclusionList();
  controller.BrowseLogFile();
  EXPECT_EQ(view.dialogs, (std::vector<FileDialog>{FileDialog::ExclusionList, FileDialog::LogFile}));
  EXPECT_EQ(fields.Get(Field::ExclusionList), "/data/exlist.csv");
  EXPECT_EQ(fields.Get(Field::LogFile), "/data/ravelin.log");
  // A refresh rewrites the fields from the record, so the typed login survives only because the
  // fields were transferred into the record first.
  EXPECT_EQ(fields.Get(Field::Login), "typed");

  fields.Set(Field::UnsubscribeWords, "x");
  fields.Set(Field::BouncedWords, "y");
  controller.ResetUnsubscribeWords();
  controller.ResetBouncedWords();
  EXPECT_EQ(fields.Get(Field::UnsubscribeWords), kDefaultUnsubscribeWords);
  EXPECT_EQ(fields.Get(Field::BouncedWords), kDefaultBouncedWords);

  // With a bad interval nothing is refreshed: what was typed stays.
  fields.Set(Field::Interval, "");
  fields.Set(Field::UnsubscribeWords, "mine");
  fields.Set(Field::Login, "newer");
  controller.ResetUnsubscribeWords();
  view.chosen = {"/elsewhere.csv"};
  controller.BrowseExclusionList();
  EXPECT_EQ(fields.Get(Field::UnsubscribeWords), "mine");
  EXPECT_EQ(fields.Get(Field::Login), "newer");
  EXPECT_EQ(fields.Get(Field::ExclusionList), "/data/exlist.csv");
  // One beep for each of the two refused commands.
  EXPECT_EQ(fields.beeps, 2);
}

TEST_F(Controller, ClearExclusionListAsksAndKeepsTheFileOfARunningCheck) {
  const std::string dir = TmpDir("clear");
  const std::string list = dir + "/exlist.csv";
  auto touch = [&] { std::ofstream(list) << "a@example.org,remove"; };
  auto exists = [&] { return std::filesystem::exists(list); };
  touch();
  fields.Set(Field::ExclusionList, list);
  view.chosen = {};
  controller.SaveConfigAs();  // transfers the field into the record (then cancelled)

  view.answerYes = false;
  // Refusing the question must leave the file in place.
  controller.ClearExclusionList();
  EXPECT_TRUE(exists());
  EXPECT_EQ(view.questions, std::vector<std::string>{"Clear exclusion list file ?"});

  view.answerYes = true;
  controller.StartStop();
  RunBegins();
  controller.ClearExclusionList();
  // The user agreed this time, but the run in progress wins: the file stays and a message says so.
  EXPECT_TRUE(exists());
  EXPECT_EQ(view.messages.size(), 1u);
  RunEnds();
  // The fake worker still exists here; the end of the run is enough to allow the removal.
  controller.ClearExclusionList();
  EXPECT_FALSE(exists());
  controller.ClearExclusionList();  // already gone: nothing to say
  EXPECT_EQ(view.messages.size(), 1u);
}

TEST_F(Controller, HelpOpensTheCheckersPage) {
  controller.Help();
  // The page's name is appended to the base that the controller's function returns, here one that
  // ends in a slash.
  EXPECT_EQ(view.urls, std::vector<std::string>{"https://help.example.org/ravelin.html"});
}

// ---- the real worker's reports through the posting queue ----

// The window's event queue: reports are posted from the worker's thread and
// run on the test's thread.
class PostQueue {
 public:
  void Post(std::function<void()> f) {
    // Called from the worker's thread while the test's thread takes calls out, so the lock guards
    // each access to the queue.
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Runs posted calls until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, end, [&] { return !calls_.empty(); })) return done();
      auto f = std::move(calls_.front());
      calls_.pop_front();
      // Released before the call: it may post again, and locking this mutex twice on one thread
      // would hang; the worker must also be able to post meanwhile.
      lk.unlock();
      f();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
};

TEST(CheckWorkerReports, ARunsLogButtonsAndErrorReachTheWindowAndTheWorkerIsJoined) {
  using kv::net::test::ScriptStep;
  // The greeting is sent without waiting for a command. STAT then reports 0 messages, which leads
  // to the error text expected below.
  kv::net::test::ScriptServer server({{"", "+OK ready\r\n"},
                             {"USER bob", "+OK\r\n"},
                             {"PASS pw", "+OK\r\n"},
                             {"STAT", "+OK 0 0\r\n"},
                             {"QUIT", "+OK bye\r\n", true}});
  const std::string dir = TmpDir("reports");
  PostQueue queue;
  // The queue is declared before the worker and the worker before the controller, so each outlives
  // what refers to it when they are destroyed in reverse.
  CheckWorker worker([&](std::function<void()> f) { queue.Post(std::move(f)); });
  FakeView view;
  FakeFields fields;
  CheckerController controller(&view, &fields, &worker, [] { return std::string(); });
  // The two refer to each other: the controller takes the worker when it is built, and the worker
  // learns its controller here, before it can have anything to report.
  worker.SetController(&controller);
  controller.Init();
  fields.Set(Field::Server, "127.0.0.1:" + std::to_string(server.Port()));
  fields.Set(Field::Login, "bob");
  fields.Set(Field::Password, "pw");
  fields.Set(Field::ExclusionList, dir + "/exlist.csv");
  controller.StartStop();
  // Waits for the join, not for Idle: the run's end is reported before the worker's, and stopping
  // there would miss the last step.
  ASSERT_TRUE(queue.RunUntil([&] { return !worker.HasWorker(); })) << view.log;
  EXPECT_NE(view.log.find("----------------- Starting Log... -----------------\r\n"), std::string::npos);
  EXPECT_NE(view.log.find("There are no messages on server - nothing to process\r\n"), std::string::npos);
  EXPECT_TRUE(view.log.ends_with("----------------- Log Finished -----------------\r\n")) << view.log;
  EXPECT_EQ(view.runErrors, std::vector<std::string>{"There are no messages on server - nothing to process"});
  EXPECT_EQ(view.startStop, "&Start");
  EXPECT_TRUE(controller.Idle());
  EXPECT_TRUE(controller.Close());
}

TEST(CheckWorkerReports, StopDuringAConnectReturnsAtOnceAndTheNextRunStartsSoon) {
  // A listener whose backlog is full: a further connect hangs in SYN-SENT.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof addr;
  // The port was bound as 0, so the system picked one; it has to be read back before anything can
  // connect.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that a filler which finds the queue full returns at once instead of hanging
    // the test. Some are meant to stay unfinished, hence the ignored result.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until the end, since closing them early could free a place in the queue and let
    // the worker's connect through.
    fillers.push_back(c);
  }

  const std::string dir = TmpDir("stopconnect");
  PostQueue queue;
  CheckWorker worker([&](std::function<void()> f) { queue.Post(std::move(f)); });
  FakeView view;
  FakeFields fields;
  CheckerController controller(&view, &fields, &worker, [] { return std::string(); });
  worker.SetController(&controller);
  controller.Init();
  fields.Set(Field::Server, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  fields.Set(Field::ExclusionList, dir + "/exlist.csv");
  controller.StartStop();
  ASSERT_TRUE(queue.RunUntil([&] { return view.log.find("Connecting to") != std::string::npos; }));
  // The log line comes before the connect itself, so this gives the worker time to be inside it
  // when Stop arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto t0 = std::chrono::steady_clock::now();
  controller.StartStop();  // Stop
  // The old worker is usually still ending here, so this start is noted and carried out when its
  // end is reported through the queue. The state is no longer Idle, but the button keeps reading
  // Start until the new run begins.
  controller.StartStop();  // and Start again at once
  // Far below the connect's 20 s, far above what a loaded machine adds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
      << "Stop and Start must not wait for the connect";
  EXPECT_FALSE(controller.Idle());
  EXPECT_EQ(view.startStop, "&Start");
  // The stopped connect ends at once (not after its 20 s time-out): the new
  // run begins, and only its reports are shown.
  ASSERT_TRUE(queue.RunUntil([&] { return controller.RunActive(); }, std::chrono::seconds(10)));
  EXPECT_EQ(view.startStop, "&Stop");
  // The new run hangs in its own connect, so this text could only have come from the stopped one,
  // whose reports must be dropped.
  EXPECT_EQ(view.log.find("Unable to connect"), std::string::npos) << view.log;
  t0 = std::chrono::steady_clock::now();
  // The second run is in progress against the same full listener, so this has to interrupt it and
  // not merely join an idle worker.
  controller.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the program's end waits for no connect";
  for (int c : fillers) close(c);
  close(lfd);
}

}  // namespace
}  // namespace kv::checker::app
