// KvSmtpClient: properties, refusals of SendMail, and runs driven through
// a scripted record worker over an in-memory data source.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/module.h"
#include "engine/src/project/project.h"
#include "engine/src/send/smtp_client.h"
#include "engine/tests/support/fake_smtp_server.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/com/connection.h"
#include "platform/text/text.h"
#include "engine/tests/support/test_files.h"
#include "tests/support/file_size_limit.h"

using namespace std::chrono_literals;
using namespace kv::engine;
namespace dk = dispid::KvSmtpClientEvents;

namespace {

using kv::engine::test::ReadFile;
using kv::engine::test::WriteFile;

// Must give the same path for the same name throughout a process: SendMailRefusals builds the path
// of the overlong list once in a setup function and again in the expected error text.
std::string TempPath(const std::string& name) { return kv::engine::test::TempPath("smtpclient", name); }

// Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
// process. Skipping names that begin with a dot leaves out "." and "..". Returns 0 if the
// directory cannot be opened.
size_t ThreadsOfProcess() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Turns the engine's UTF-16 texts into bytes, for gtest's failure messages and for comparison with
// byte strings.
std::string U8(const std::u16string& s) { return kv::text::Utf16ToUtf8(s); }

// One call of the sink. The tests rely on the place of each argument: OnSendStart carries the
// retry count, the pass and the number of records in args[0] to args[2]; OnProgressTotal carries
// the result code in args[1] and the text in args[2].
struct Event {
  DISPID id;
  std::vector<Variant> args;
};

// The host's sink: records every event; hooks may call the client back.
class Sink final : public ComObject<Sink, _IKvSmtpClientEvents> {
 public:
  // The client reaches the sink by dispatch id through Invoke, so no lookup by name is offered.
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  // Records the event before it runs a hook, so a hook that looks at the sink already finds the
  // event that called it. Nothing here is locked: the calls must come on the thread that also
  // reads the events, which is the one pumping the queue in WaitComplete.
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) override {
    events.push_back({id, args});
    if (id == dk::OnProgressTotal && onProgress) onProgress(args[1].iVal, args[2].bstrVal.str());
    if (id == dk::OnSendComplete) {
      // Counted before the hook runs, because SendMailAgainFromOnSendComplete looks for a count of
      // 1 inside its hook to know that the first run has just ended.
      ++completions;
      if (onComplete) onComplete();
    }
    return S_OK;
  }
  // Copies the matching events in order of arrival; the result is empty if none came. Progress and
  // Starts are built on it.
  std::vector<Event> Of(DISPID id) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.id == id) out.push_back(e);
    return out;
  }
  // Grows over all runs of a test. A test with several runs either clears it before each run or
  // looks only at its last entries.
  std::vector<Event> events;
  // Counts on over all runs and is not reset when a test clears the events. That is why tests with
  // several runs wait for a rising number instead of 1.
  int completions = 0;
  // Runs inside the event call, on the thread that pumps the queue. The stop tests use it to call
  // Stop from within a progress notice.
  std::function<void(int code, const std::u16string& text)> onProgress;
  std::function<void()> onComplete;
};

// What the scripted workers did, for the test to inspect.
struct WorkLog {
  // Guards composed, transmitted and indexes while workers run. The tests read them without the
  // lock, but only after the run has ended or before it has begun.
  std::mutex mu;
  std::vector<std::pair<std::u16string, int>> composed;  // address, pass
  // Holds each address that reached Transmit, also when the transfer then failed or was cancelled.
  std::vector<std::u16string> transmitted;
  // Raised by the constructor of a worker and lowered by its destructor, so 0 means that no worker
  // object is left.
  std::atomic<int> liveWorkers{0};
  // The highest value liveWorkers has reached. It shows how many workers existed at once, which
  // the final count of 0 cannot tell.
  std::atomic<int> maxLiveWorkers{0};
  std::set<int16_t> indexes;
};

// The outcome of a record in a pass: composition result, then transmission
// result (used when composition gave 0).
struct Outcome {
  int compose = seSuccess;
  int transmit = seSuccess;
};
using Script = std::function<Outcome(const std::u16string& address, int pass)>;

// Takes the place of the engine's own worker. Compose reads the address at the cursor, asks the
// run about duplicates and lists, and then asks the script for an outcome; Transmit reports the
// second half of that outcome. Both steps of a record must therefore run on the same worker
// object.
class ScriptedWorker final : public IRecordWorker {
 public:
  // The log is borrowed, not owned, and must outlive the worker. The script and the hook are held
  // as the worker's own function objects, but what they capture by reference is shared by all
  // workers and needs its own protection.
  ScriptedWorker(const WorkerStart& start, Script script, WorkLog* log, std::function<void(SendRun*)> inTransmit)
      : start_(start), script_(std::move(script)), log_(log), inTransmit_(std::move(inTransmit)) {
    int live = ++log_->liveWorkers;
    int seen = log_->maxLiveWorkers.load();
    // Raises the maximum without a lock. Say live is 3 and seen is 2, and another worker stores 4
    // first: the exchange fails and loads 4 into seen, 3 > 4 is false, and the loop ends with the
    // larger value kept. The weak form may also fail for no reason, which the loop absorbs by
    // trying again.
    while (live > seen && !log_->maxLiveWorkers.compare_exchange_weak(seen, live)) {
    }
    std::lock_guard lk(log_->mu);
    log_->indexes.insert(start.index);
  }
  ~ScriptedWorker() override { --log_->liveWorkers; }

  // Logs the address before any check, so log_.composed also lists duplicates, filtered records
  // and records whose script reports a failure. A record refused early returns before the script
  // is asked and leaves outcome_ as the previous record set it.
  void Compose(RecordJob& job) override {
    job.address = ReadAddress();
    SendRun* run = start_.run;
    {
      // The lock covers only the log entry and is released before the worker calls the run or the
      // script, so no foreign code runs under it.
      std::lock_guard lk(log_->mu);
      log_->composed.emplace_back(job.address, run->pass());
    }
    // The duplicate check comes before the lists, so an address that both would refuse is reported
    // as a duplicate and not as filtered.
    if (run->TakeDuplicate(job.address)) {
      job.result = seDuplicate;
      job.text = u"Duplicate email";
      return;
    }
    if (!run->ListsAdmit(job.address)) {
      job.result = seFilter;
      job.text = u"Did not match filter";
      return;
    }
    // With no script, as in UseScript({}), the default Outcome lets composition and transmission
    // both succeed.
    outcome_ = script_ ? script_(job.address, run->pass()) : Outcome{};
    job.result = outcome_.compose;
    job.text = job.result == seSuccess ? u"" : u"composition failed";
  }

  // Logs first, then runs the hook, and looks for a stop only after that. A hook that waits until
  // the run is being stopped thus ends in seCancelled, whatever the script had planned for the
  // record.
  void Transmit(RecordJob& job) override {
    {
      std::lock_guard lk(log_->mu);
      log_->transmitted.push_back(job.address);
    }
    // Runs on the worker's thread and may block; tests use this to hold a transfer open while the
    // host acts.
    if (inTransmit_) inTransmit_(start_.run);
    if (start_.run->StopRequested()) {
      job.result = seCancelled;
      job.text = u"Operation cancelled by user";
      return;
    }
    // Uses the outcome kept by Compose. Each failure gets the same text, also seTransmit, so tests
    // that tell failures apart must look at the code.
    job.result = outcome_.transmit;
    if (job.result != seSuccess) job.text = u"Connection failed: 421 busy";
  }

 private:
  // Reads the Email field of the record the provider's cursor stands on. The tests of || stop at
  // the first failing call, so a pointer that was not filled in is never used; in that case the
  // address is an empty string.
  std::u16string ReadAddress() {
    ComPtr<IKvFields> fields;
    ComPtr<IKvField> field;
    Bstr text;
    if (FAILED(start_.provider->get_Fields(fields.ReleaseAndGetAddressOf())) ||
        FAILED(fields->get_Item(Variant::Str(std::u16string(u"Email")), field.ReleaseAndGetAddressOf())) ||
        FAILED(field->get_Text(&text)))
      return u"";
    return text.str();
  }

  WorkerStart start_;
  Script script_;
  WorkLog* log_;
  std::function<void(SendRun*)> inTransmit_;
  // Carries the script's answer from Compose to Transmit for the record in hand.
  Outcome outcome_;
};

// Gives each test a project, a client with the sink attached, and a results path. The usual order
// is UseRecords, Configure, UseScript, SendMail, WaitComplete, and then the checks. The members
// are public because the setup functions in SendMailRefusals reach them through a plain
// SmtpClientTest pointer, which C++ would refuse a test class for protected members.
class SmtpClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Taken before the project and the client exist, so that TearDown can tell whether a thread
    // started since then is still there.
    threadsBefore_ = ThreadsOfProcess();
    SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    client_ = KvSmtpClientImpl::Create();
    sink_ = Sink::Create();
    // Attaches the sink to this one client object. A test that puts another client in client_ gets
    // no events from it unless it attaches the sink again.
    ASSERT_EQ(kv::AtlAdvise(static_cast<IKvSmtpClient*>(client_.get()), static_cast<IDispatch*>(sink_.get()),
                            _IKvSmtpClientEvents::iid, &cookie_),
              S_OK);
    results_ = TempPath("results.txt");
  }
  void TearDown() override {
    ::unlink(results_.c_str());
    // The client may already be gone: one test releases it during a run, and others call TearDown
    // themselves before gtest does. Otherwise Stop comes first, so that the release does not have
    // to sit through a long transfer or resend wait.
    if (client_) {
      client_->Stop();
      client_.Reset();
    }
    project_.Reset();
    // Compared right after the release, so the threads of a run must have ended by the time the
    // client's last reference is dropped.
    EXPECT_EQ(ThreadsOfProcess(), threadsBefore_) << "a thread of the run was left behind";
  }

  // Builds an in-memory source with a single text column, Email, and one row for each address,
  // then links source to project and project to client. The faults object is shared with the
  // caller, who can change it while a run is going on.
  void UseRecords(const std::vector<std::u16string>& emails,
                  std::shared_ptr<const kv::test::MemoryFaults> faults = nullptr) {
    std::vector<std::vector<kv::test::MemoryCell>> rows;
    for (const auto& e : emails) rows.push_back({kv::test::MemoryCell(e)});
    provider_ = kv::test::MakeMemoryProvider({{u"Email", VT_BSTR}}, rows, std::move(faults));
    ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
    ASSERT_EQ(client_->putref_Project(project_.get()), S_OK);
  }
  // The engine's own worker, sending a plain message for each record to
  // the SMTP server at 127.0.0.1:`port`. Call after UseRecords.
  void UseEngineWorker(uint16_t port) {
    // The provider is set again after CreateNew, so that the test does not depend on a new project
    // keeping the one set by UseRecords.
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
    project_->put_ReceiptDbField(Bstr(u"Email"));
    project_->put_SenderEmail(Bstr(u"me@x.test"));
    project_->put_PlainText(Bstr(u"Hello"));
    // An empty factory makes the client use its own worker in place of a scripted one.
    client_->SetRecordWorkerFactory({});
    client_->put_HostName(Bstr(u"127.0.0.1"));
    // The property is a signed 16-bit number, so a port above 32767 goes in as a negative number
    // with the same bits: 40000 becomes -25536.
    client_->put_SmtpPort(static_cast<int16_t>(port));
    // Replies come at once; the time-out only has to outlast a loaded machine.
    client_->put_Timeout(10);
  }
  // Installs a factory that builds a new ScriptedWorker for each request. The script and the hook
  // run on worker threads, several at once when the thread count allows it, so what they capture
  // by reference must be atomic, locked or left unchanged.
  void UseScript(Script script, std::function<void(SendRun*)> inTransmit = {}) {
    // A pointer to the fixture's log is captured, not the fixture itself. It stays valid because
    // TearDown releases the client, and its workers with it, before the fixture is destroyed.
    WorkLog* log = &log_;
    client_->SetRecordWorkerFactory([script, log, inTransmit](const WorkerStart& s) {
      return std::make_unique<ScriptedWorker>(s, script, log, inTransmit);
    });
  }
  // Runs the host's event loop until `n` runs have completed.
  bool WaitComplete(int n = 1, std::chrono::milliseconds timeout = 30s) {
    // Events reach the sink while this loop runs, so a test that only sleeps sees none. The number
    // n is compared with all completions since the sink was made, so a test's second run is
    // awaited with 2.
    return client_->EventQueue()->RunUntil([&] { return sink_->completions >= n; }, timeout);
  }
  bool IsSending() {
    // Starts as TRUE, so a getter that writes nothing shows up where a test expects the client to
    // be idle.
    VARIANT_BOOL b = VARIANT_TRUE;
    EXPECT_EQ(client_->get_IsSending(&b), S_OK);
    return b == VARIANT_TRUE;
  }
  // Takes the getter as a member pointer, so one helper serves all the LONG statistics. The preset
  // of -1 differs from any count and shows a getter that wrote nothing.
  LONG Stat(HRESULT (KvSmtpClientImpl::*get)(LONG*)) {
    LONG v = -1;
    EXPECT_EQ((client_.get()->*get)(&v), S_OK);
    return v;
  }
  // Positions count from 0, so 1 is the second record. After the last record the provider answers
  // -3. The preset of -99 is none of the positions the tests expect.
  LONG Position() {
    LONG p = -99;
    provider_->get_AbsolutePosition(&p);
    return p;
  }
  // Returns code and text of each progress notice in order of arrival, over all runs since the
  // events were last cleared.
  std::vector<std::pair<int, std::u16string>> Progress() const {
    std::vector<std::pair<int, std::u16string>> out;
    for (const auto& e : sink_->Of(dk::OnProgressTotal)) out.emplace_back(e.args[1].iVal, e.args[2].bstrVal.str());
    return out;
  }
  // Returns one triple for each pass that was started: retry count, number of the pass, records in
  // that pass. For example {3, 2, 3} is pass 2 of at most 3, with three records to take up again.
  std::vector<std::vector<int>> Starts() const {
    std::vector<std::vector<int>> out;
    for (const auto& e : sink_->Of(dk::OnSendStart)) out.push_back({e.args[0].iVal, e.args[1].iVal, e.args[2].lVal});
    return out;
  }
  // Also points LogFile at results_, so a test that wants another results file, or none, must set
  // it after this call.
  void Configure(int16_t threads, int16_t retries, LONG delay = 1) {
    client_->put_ThreadCount(threads);
    client_->put_RetryCount(retries);
    client_->put_ResendDelay(delay);
    client_->put_LogFile(Bstr(kv::text::Utf8ToUtf16(results_)));
  }

  // The base that TearDown compares the thread count with.
  size_t threadsBefore_ = 0;
  ComPtr<IKvProject> project_;
  // Null until UseRecords is called. Tests keep hold of it to move the cursor before a run and to
  // look at it afterwards.
  ComPtr<IKvDataProvider> provider_;
  ComPtr<KvSmtpClientImpl> client_;
  ComPtr<Sink> sink_;
  DWORD cookie_ = 0;
  // Shared by the workers of all runs in a test and not cleared between them, so tests with
  // several runs clear the lists they compare.
  WorkLog log_;
  std::string results_;
};

// ---- properties ----

TEST_F(SmtpClientTest, DefaultsOfEveryProperty) {
  int16_t i2 = -1;
  LONG i4 = -1;
  int32_t e = -1;
  // 1 is neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0, so the first check
  // below would notice a getter that leaves it alone.
  VARIANT_BOOL b = 1;
  Bstr s;
  IKvSmtpClient* c = client_.get();
  c->get_ThreadCount(&i2); EXPECT_EQ(i2, 10);
  c->get_ThreadPriority(&e); EXPECT_EQ(e, tpAboveNormal);
  c->get_RetryCount(&i2); EXPECT_EQ(i2, 3);
  c->get_ResendDelay(&i4); EXPECT_EQ(i4, 60);
  c->get_ProcessAllRecords(&b); EXPECT_EQ(b, VARIANT_TRUE);
  c->get_HostName(&s); EXPECT_EQ(s, u"localhost");
  c->get_ConcatLines(&b); EXPECT_EQ(b, VARIANT_FALSE);
  c->get_WrapText(&i2); EXPECT_EQ(i2, 0);
  c->get_ExcludeListFile(&s); EXPECT_EQ(s, u"");
  c->get_IncludeListFileName(&s); EXPECT_EQ(s, u"");
  c->get_IsSending(&b); EXPECT_EQ(b, VARIANT_FALSE);
  c->get_DisableDuplicates(&b); EXPECT_EQ(b, VARIANT_FALSE);
  c->get_EncodeHeaders(&b); EXPECT_EQ(b, VARIANT_TRUE);
  c->get_User(&s); EXPECT_EQ(s, u"");
  c->get_Password(&s); EXPECT_EQ(s, u"");
  c->get_TestEmail(&s); EXPECT_EQ(s, u"");
  c->get_LogFile(&s); EXPECT_EQ(s, u"");
  c->get_statPrepared(&i4); EXPECT_EQ(i4, 0);
  c->get_statParsed(&i4); EXPECT_EQ(i4, 0);
  c->get_statSent(&i4); EXPECT_EQ(i4, 0);
  c->get_ProxyType(&e); EXPECT_EQ(e, proxyNone);
  c->get_ProxyHost(&s); EXPECT_EQ(s, u"");
  c->get_ProxyUser(&s); EXPECT_EQ(s, u"");
  c->get_ProxyPwd(&s); EXPECT_EQ(s, u"");
  c->get_SmtpPort(&i2); EXPECT_EQ(i2, 25);
  c->get_Timeout(&i2); EXPECT_EQ(i2, 60);
  c->get_LogFileError(&s); EXPECT_EQ(s, u"");
  // Starts as a real project, so the check for null passes only if get_Project writes the null
  // itself. The raw pointer holds no reference, so there is none to release.
  IKvProject* p = project_.get();
  EXPECT_EQ(c->get_Project(&p), S_OK);
  EXPECT_EQ(p, nullptr);
  LONG att = -1, cnn = -1, trs = -1;
  EXPECT_EQ(c->statGetFailed(&att, &cnn, &trs), S_OK);
  // The sum is 0 only if the presets were replaced; left alone, they would give -3.
  EXPECT_EQ(att + cnn + trs, 0);
}

// ThreadCount is held between 0 and 20, so 25 becomes 20 and -3 becomes 0. WrapText takes 0 or a
// width from 30 to 130 and turns the other tested values into 70, so 20, 131 and -1 all read back
// as 70. The puts return S_OK even when the value is changed.
TEST_F(SmtpClientTest, ClampsOfTheNumericProperties) {
  struct Case {
    HRESULT (IKvSmtpClient::*put)(int16_t);
    HRESULT (IKvSmtpClient::*get)(int16_t*);
    int16_t in, want;
  } cases[] = {
      {&IKvSmtpClient::put_ThreadCount, &IKvSmtpClient::get_ThreadCount, 25, 20},
      {&IKvSmtpClient::put_ThreadCount, &IKvSmtpClient::get_ThreadCount, 20, 20},
      {&IKvSmtpClient::put_ThreadCount, &IKvSmtpClient::get_ThreadCount, -3, 0},
      {&IKvSmtpClient::put_ThreadCount, &IKvSmtpClient::get_ThreadCount, 0, 0},
      {&IKvSmtpClient::put_ThreadCount, &IKvSmtpClient::get_ThreadCount, 7, 7},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, 20, 70},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, 0, 0},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, 30, 30},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, 130, 130},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, 131, 70},
      {&IKvSmtpClient::put_WrapText, &IKvSmtpClient::get_WrapText, -1, 70},
      // Stored as given.
      {&IKvSmtpClient::put_RetryCount, &IKvSmtpClient::get_RetryCount, -2, -2},
      {&IKvSmtpClient::put_SmtpPort, &IKvSmtpClient::get_SmtpPort, 0, 0},
      {&IKvSmtpClient::put_ProxyPort, &IKvSmtpClient::get_ProxyPort, 1080, 1080},
      {&IKvSmtpClient::put_Timeout, &IKvSmtpClient::get_Timeout, 0, 0},
  };
  IKvSmtpClient* c = client_.get();
  for (const auto& k : cases) {
    EXPECT_EQ((c->*k.put)(k.in), S_OK);
    // Set anew for each case, so a getter that wrote nothing cannot pass on the value read for the
    // case before.
    int16_t got = -99;
    EXPECT_EQ((c->*k.get)(&got), S_OK);
    EXPECT_EQ(got, k.want) << "put " << k.in;
  }
}

TEST_F(SmtpClientTest, PriorityBooleansAndTexts) {
  IKvSmtpClient* c = client_.get();
  int32_t e = 0;
  for (int32_t p : {tpIdle, tpLowest, tpBelowNormal, tpNormal, tpAboveNormal, tpHighest, tpCritical}) {
    EXPECT_EQ(c->put_ThreadPriority(p), S_OK);
    c->get_ThreadPriority(&e);
    EXPECT_EQ(e, p);
  }
  // Values outside the enumeration are ignored.
  for (int32_t bad : {0, 8, -1, 15}) {
    EXPECT_EQ(c->put_ThreadPriority(bad), S_OK);
    c->get_ThreadPriority(&e);
    // tpCritical is the last value stored by the loop above, so that order matters here. A refused
    // value leaves it in place, although the put returns S_OK.
    EXPECT_EQ(e, tpCritical);
  }

  // Boolean puts store TRUE only for VARIANT_TRUE; ProcessAllRecords keeps
  // its 16-bit value.
  VARIANT_BOOL b = 0;
  // The default is TRUE, so reading FALSE shows that the put of 1 was not ignored but stored as
  // FALSE.
  c->put_EncodeHeaders(1); c->get_EncodeHeaders(&b); EXPECT_EQ(b, VARIANT_FALSE);
  c->put_ConcatLines(VARIANT_TRUE); c->get_ConcatLines(&b); EXPECT_EQ(b, VARIANT_TRUE);
  c->put_DisableDuplicates(2); c->get_DisableDuplicates(&b); EXPECT_EQ(b, VARIANT_FALSE);
  c->put_ProcessAllRecords(5); c->get_ProcessAllRecords(&b); EXPECT_EQ(b, 5);

  Bstr s;
  c->put_HostName(Bstr(u"mail.example.test")); c->get_HostName(&s); EXPECT_EQ(s, u"mail.example.test");
  c->put_Password(Bstr(u"se,cret")); c->get_Password(&s); EXPECT_EQ(s, u"se,cret");
  c->put_ProxyType(proxySocks5); c->get_ProxyType(&e); EXPECT_EQ(e, proxySocks5);

  // The project: get hands out a reference.
  ASSERT_EQ(c->putref_Project(project_.get()), S_OK);
  IKvProject* got = nullptr;
  EXPECT_EQ(c->get_Project(&got), S_OK);
  EXPECT_EQ(got, project_.get());
  // Gives back the reference get_Project handed out; without this the project would outlive the
  // fixture's own release.
  if (got) got->Release();
  EXPECT_EQ(c->putref_Project(nullptr), S_OK);
}

TEST_F(SmtpClientTest, CharsetTableAndDefaultCharset) {
  const auto& table = client_->Charsets();
  EXPECT_EQ(table.at(u"utf-8"), 65001);
  EXPECT_EQ(table.at(u"windows-1252"), 1252);
  EXPECT_EQ(table.at(u"iso-8859-1"), 28591);
  // No entry may have a code page from 50000 to 64999. The 65001 of utf-8 lies just above that
  // range.
  for (const auto& [name, cp] : table) EXPECT_FALSE(cp >= 50000 && cp <= 64999) << U8(name);

  struct Case {
    const char* ansi;
    std::u16string want;
  } cases[] = {{"UTF-8", u"utf-8"}, {"ISO-8859-1", u"iso-8859-1"}, {"CP1251", u"windows-1251"}};
  for (const auto& k : cases) {
    kv::text::SetAnsiCharsetForTesting(k.ansi);
    // A new client is made after the charset has been set, because the fixture's client was
    // created under the earlier setting.
    auto other = KvSmtpClientImpl::Create();
    Bstr s;
    other->get_Charset(&s);
    EXPECT_EQ(s, k.want) << k.ansi;
  }
  kv::text::SetAnsiCharsetForTesting("");
}

// IKvSmtpClient is an interface the object does have, but not one it raises events through, so
// asking for it as a connection point must fail with CONNECT_E_NOCONNECTION.
TEST_F(SmtpClientTest, EventsAreFoundByTheirInterfaceOnly) {
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(client_->QueryInterface(IConnectionPointContainer::iid, cpc.ReleaseAndGetVoidAddress()), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(_IKvSmtpClientEvents::iid, cp.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(cpc->FindConnectionPoint(IKvSmtpClient::iid, cp.ReleaseAndGetAddressOf()), CONNECT_E_NOCONNECTION);
  ComPtr<IKvSmtpClient> viaFactory;
  EXPECT_EQ(CreateEngineObject(CLSID_KvSmtpClient, &viaFactory), S_OK);
}

// ---- refusals ----

TEST_F(SmtpClientTest, SendMailRefusals) {
  std::string missing = TempPath("no_such_list.txt");
  struct Case {
    const char* name;
    std::function<void(SmtpClientTest*)> setup;
    std::u16string wantText;
  } cases[] = {
      {"no project", [](SmtpClientTest*) {},
       u"The operation requested by the application is not allowed if the database is closed"},
      {"no data source",
       [](SmtpClientTest* t) {
         t->client_->putref_Project(t->project_.get());
         t->project_->putref_DataProvider(nullptr);
       },
       u"The operation requested by the application is not allowed if the database is closed"},
      {"current record only, cursor after the last record",
       [](SmtpClientTest* t) {
         t->UseRecords({u"a@x.test"});
         // The only record is the current one after UseRecords, so a single step forward passes
         // the end; the next case steps back from it in the same way.
         t->provider_->MoveNext();
         t->client_->put_ProcessAllRecords(0);
       },
       u"Either BOF or EOF is True, or the current record has been deleted; the operation requested by the "
       u"application requires a current record"},
      {"current record only, cursor before the first record",
       [](SmtpClientTest* t) {
         t->UseRecords({u"a@x.test"});
         t->provider_->MovePrev();
         t->client_->put_ProcessAllRecords(0);
       },
       u"Either BOF or EOF is True, or the current record has been deleted; the operation requested by the "
       u"application requires a current record"},
      {"do-not-send list missing",
       [missing](SmtpClientTest* t) {
         t->UseRecords({u"a@x.test"});
         t->client_->put_ExcludeListFile(Bstr(kv::text::Utf8ToUtf16(missing)));
       },
       u"The do-not-send list \"" + kv::text::Utf8ToUtf16(missing) + u"\" cannot be read: No such file or directory"},
      {"do-not-send list with an overlong line",
       [](SmtpClientTest* t) {
         std::string path = TempPath("overlong_exclude.txt");
         WriteFile(path, "a@x.test\r\n" + std::string(5000, 'z') + "\r\nb@x.test\r\n");
         t->UseRecords({u"a@x.test"});
         t->client_->put_ExcludeListFile(Bstr(kv::text::Utf8ToUtf16(path)));
       },
       u"The do-not-send list \"" + kv::text::Utf8ToUtf16(TempPath("overlong_exclude.txt")) +
           u"\" cannot be read: a line is too long"},
      {"send-only list missing",
       [missing](SmtpClientTest* t) {
         t->UseRecords({u"a@x.test"});
         t->client_->put_IncludeListFileName(Bstr(kv::text::Utf8ToUtf16(missing)));
       },
       u"The send-only list \"" + kv::text::Utf8ToUtf16(missing) + u"\" cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new client, so that a list file or a ProcessAllRecords value set by one
    // case does not decide the next. The sink is not attached to these clients; the checks use the
    // return value, the error text and the log.
    client_ = KvSmtpClientImpl::Create();
    UseScript({});
    c.setup(this);
    EXPECT_EQ(client_->SendMail(VARIANT_FALSE), E_FAIL);
    std::u16string text = kv::TakeErrorDescription();
    // Compares only the beginning, so the engine may add details after the expected sentence.
    EXPECT_EQ(text.substr(0, c.wantText.size()), c.wantText) << U8(text);
    EXPECT_FALSE(IsSending());
    // The scripted worker logs each record it composes, so an empty log shows that the refusal
    // came before any record was taken up.
    EXPECT_TRUE(log_.composed.empty());
  }
}

// The hook holds the first transfer open, so the second SendMail surely meets a run in progress.
// The checks at the end show that the first run went on untouched: both records sent and a single
// OnSendStart.
TEST_F(SmtpClientTest, SecondSendMailDuringARunIsRefusedAndChangesNothing) {
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  UseScript({}, [&](SendRun*) {
    std::unique_lock lk(mu);
    // The limit of 10 seconds keeps the worker from waiting for ever if the test ends early. Once
    // release is true, the transfer of the second record passes straight through.
    cv.wait_for(lk, 10s, [&] { return release; });
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  EXPECT_TRUE(IsSending());
  EXPECT_EQ(client_->SendMail(VARIANT_FALSE), E_FAIL);
  EXPECT_EQ(kv::TakeErrorDescription(), u"Mail sending in progress. Use 'Stop' to abort process and try again");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitComplete());
  EXPECT_FALSE(IsSending());
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 2);
  EXPECT_EQ(sink_->Of(dk::OnSendStart).size(), 1u);
}

// ---- runs ----

TEST_F(SmtpClientTest, RunWithoutFailuresRaisesItsEventsInOrder) {
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
  Configure(2, 1);
  client_->put_HostName(Bstr(u"mail.example.test"));
  UseScript({});
  // Puts the cursor on the second record. The run must still begin with the first one and bring
  // the cursor back here afterwards.
  ASSERT_EQ(provider_->put_AbsolutePosition(1), S_OK);
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());

  // One OnSendStart, three OnProgressTotal and one OnSendComplete.
  ASSERT_EQ(sink_->events.size(), 5u);
  EXPECT_EQ(sink_->events.front().id, dk::OnSendStart);
  EXPECT_EQ(Starts(), (std::vector<std::vector<int>>{{1, 1, 3}}));
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(sink_->events[i].id, dk::OnProgressTotal);
  EXPECT_EQ(sink_->events.back().id, dk::OnSendComplete);
  // Two workers may finish in any order, so the texts are compared without regard to order; a
  // multiset would still notice a notice that came twice.
  std::multiset<std::u16string> texts;
  for (const auto& [code, text] : Progress()) {
    EXPECT_EQ(code, seSuccess);
    texts.insert(text);
  }
  EXPECT_EQ(texts, (std::multiset<std::u16string>{u"a@x.test,\tMessage sent", u"b@x.test,\tMessage sent",
                                                 u"c@x.test,\tMessage sent"}));
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 3);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), 3);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statParsed), 3);
  // The cursor is where it was.
  EXPECT_EQ(Position(), 1);
  // A remote host gets a success line for every address sent.
  std::string file = ReadFile(results_);
  for (const char* line : {"a@x.test,0\r\n", "b@x.test,0\r\n", "c@x.test,0\r\n"})
    EXPECT_NE(file.find(line), std::string::npos) << file;
  // Each line is 12 bytes long, 8 for the address and 4 for the comma, the code and the line end.
  // A size of 36 together with the three lines found above leaves room for nothing else.
  EXPECT_EQ(file.size(), 3 * std::string("a@x.test,0\r\n").size());
  // Worker indexes run from 0.
  EXPECT_EQ(log_.indexes, (std::set<int16_t>{0, 1}));
}

TEST_F(SmtpClientTest, RetryPassesTakeOnlyTheRetriedFailures) {
  // a: sent at once. b: connection fails once, then sent. c: transmission
  // always fails. d: attachments always missing. e: bad address (never
  // retried). f: filtered.
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test", u"d@x.test", u"e@x.test", u"f@x.test"});
  // With one worker the records are composed strictly one after the other, so the order of
  // log_.composed can be compared exactly.
  Configure(1, 3, 1);
  client_->put_HostName(Bstr(u"mail.example.test"));
  UseScript([](const std::u16string& a, int pass) -> Outcome {
    if (a == u"b@x.test") return {seSuccess, pass == 1 ? seConnect : seSuccess};
    if (a == u"c@x.test") return {seSuccess, seTransmit};
    if (a == u"d@x.test") return {seNoAttach, seSuccess};
    if (a == u"e@x.test") return {seBadEmail, seSuccess};
    if (a == u"f@x.test") return {seFilter, seSuccess};
    return {};
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());

  // Pass 1 takes all six records. b, c and d fail in a way that is retried, so pass 2 has three; b
  // is sent there, which leaves c and d for pass 3. e and f also failed but are not taken up
  // again.
  EXPECT_EQ(Starts(), (std::vector<std::vector<int>>{{3, 1, 6}, {3, 2, 3}, {3, 3, 2}}));
  std::vector<std::pair<std::u16string, int>> wantComposed = {
      {u"a@x.test", 1}, {u"b@x.test", 1}, {u"c@x.test", 1}, {u"d@x.test", 1}, {u"e@x.test", 1},
      {u"f@x.test", 1}, {u"b@x.test", 2}, {u"c@x.test", 2}, {u"d@x.test", 2}, {u"c@x.test", 3},
      {u"d@x.test", 3}};
  EXPECT_EQ(log_.composed, wantComposed);
  // Success lines are written as the records are sent, and the failure lines follow at the end
  // with the last result of each address. b failed in pass 1 but was sent in pass 2, so it has
  // only its success line.
  EXPECT_EQ(ReadFile(results_), "a@x.test,0\r\nb@x.test,0\r\nc@x.test,7\r\nd@x.test,3\r\ne@x.test,2\r\nf@x.test,1\r\n");
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 2);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), 5);  // all but the filtered one
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statParsed), 4);    // a, b, c and d (missing attachments)
  LONG att = 0, cnn = 0, trs = 0;
  client_->statGetFailed(&att, &cnn, &trs);
  // Only final results count: d is the missing attachment and c the failed transmission. The
  // connection failure of b is not counted because a later pass sent it.
  EXPECT_EQ(att, 1);
  EXPECT_EQ(cnn, 0);
  EXPECT_EQ(trs, 1);
  EXPECT_EQ(Position(), 0);
}

// RetryCount counts the first pass too, so 1 means no retry even for a failure such as seConnect
// that would otherwise be taken up again.
TEST_F(SmtpClientTest, RetryCountOneRunsTheFirstPassOnly) {
  UseRecords({u"a@x.test", u"b@x.test"});
  // HostName is left at its default, localhost, which is what makes this a run through the local
  // relay. Four workers may finish in any order, yet the expected file has a fixed one, because
  // failure lines are booked and written at the end.
  Configure(4, 1);
  UseScript([](const std::u16string&, int) -> Outcome { return {seSuccess, seConnect}; });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.composed.size(), 2u);
  // Through the local relay the engine writes the failure lines only.
  EXPECT_EQ(ReadFile(results_), "a@x.test,6\r\nb@x.test,6\r\n");
  LONG att = 0, cnn = 0, trs = 0;
  client_->statGetFailed(&att, &cnn, &trs);
  EXPECT_EQ(cnn, 2);
}

// The failures statGetFailed counts are those booked for the results file:
// a run without one (none asked, or one that cannot be created) books none.
TEST_F(SmtpClientTest, WithoutAResultsFileNoFailureIsCounted) {
  for (const char* logFile : {"", "/nonexistent-folder/results.txt"}) {
    SCOPED_TRACE(logFile);
    UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
    Configure(1, 1);
    // Must come after Configure, which sets the results file of the fixture.
    client_->put_LogFile(Bstr(kv::text::Utf8ToUtf16(logFile)));
    UseScript([](const std::u16string& a, int) -> Outcome {
      if (a == u"a@x.test") return {seNoAttach, seSuccess};
      if (a == u"b@x.test") return {seSuccess, seConnect};
      return {seSuccess, seTransmit};
    });
    // The sink counts on over both rounds of the loop, so each round waits for one completion more
    // than it found.
    int before = sink_->completions;
    ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
    ASSERT_TRUE(WaitComplete(before + 1));
    // The failures still reach the host through the progress notices.
    std::vector<int> codes;
    for (const auto& p : Progress()) codes.push_back(p.first);
    // The events are not cleared between the rounds, so only the last three codes belong to this
    // run.
    EXPECT_EQ(std::multiset<int>(codes.end() - 3, codes.end()), (std::multiset<int>{seNoAttach, seConnect, seTransmit}));
    LONG att = -1, cnn = -1, trs = -1;
    EXPECT_EQ(client_->statGetFailed(&att, &cnn, &trs), S_OK);
    EXPECT_EQ(att, 0);
    EXPECT_EQ(cnn, 0);
    EXPECT_EQ(trs, 0);
    EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), 3);
  }
  // The same run with a results file counts each failure.
  Configure(1, 1);
  // Records and script are still those of the last round; only Configure has put the results file
  // back. The different counts below therefore come from the file alone.
  int before = sink_->completions;
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete(before + 1));
  LONG att = 0, cnn = 0, trs = 0;
  client_->statGetFailed(&att, &cnn, &trs);
  EXPECT_EQ(att, 1);
  EXPECT_EQ(cnn, 1);
  EXPECT_EQ(trs, 1);
}

// Twenty workers share one cursor over 200 records. Comparing the first pass as a multiset shows
// both a record that was left out and one that was taken twice.
TEST_F(SmtpClientTest, ManyWorkersComposeEveryRecordOnce) {
  std::vector<std::u16string> emails;
  for (int i = 0; i < 200; ++i) emails.push_back(std::u16string(u"r").append(kv::text::Utf8ToUtf16(std::to_string(i))).append(u"@x.test"));
  UseRecords(emails);
  Configure(20, 2);
  UseScript([](const std::u16string& a, int pass) -> Outcome {
    // Looks at the first digit of the number, not at the number itself: r42 has '4' and is sent at
    // once, while r157 and r10 have '1' and fail in the first pass. That makes 155 of the 200
    // records fail once: 5 below 10, 50 from 10 to 99, and all 100 from 100 on.
    bool odd = (a[1] - u'0') % 2 == 1;
    return {seSuccess, odd && pass == 1 ? seTransmit : seSuccess};
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  std::multiset<std::u16string> firstPass;
  size_t retried = 0;
  for (const auto& [a, pass] : log_.composed) {
    if (pass == 1) firstPass.insert(a);
    else ++retried;
  }
  EXPECT_EQ(firstPass, std::multiset<std::u16string>(emails.begin(), emails.end()));
  size_t odd = 0;
  for (const auto& e : emails) odd += (e[1] - u'0') % 2 == 1;
  EXPECT_EQ(retried, odd);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 200);
  // The retry pass sent all the records that failed at first, and a failure that was made good
  // leaves no line.
  EXPECT_EQ(ReadFile(results_), "");  // local relay, nothing failed in the end
  EXPECT_LE(log_.maxLiveWorkers.load(), 20);
}

TEST_F(SmtpClientTest, DuplicateLineStaysWhenTheAddressIsSentLater) {
  // The first record fails to connect, the second (same address) is refused
  // as a duplicate; the retry pass sends the first. Letter case does not
  // make an address another one.
  UseRecords({u"a@x.test", u"a@x.test", u"b@x.test", u"B@x.TEST"});
  Configure(1, 2);
  client_->put_HostName(Bstr(u"mail.example.test"));
  client_->put_DisableDuplicates(VARIANT_TRUE);
  UseScript([](const std::u16string& a, int pass) -> Outcome {
    return {seSuccess, a == u"a@x.test" && pass == 1 ? seConnect : seSuccess};
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  std::vector<int> codes;
  for (const auto& p : Progress()) codes.push_back(p.first);
  // The first pass gives the first four codes, one for each record in order; the last seSuccess is
  // the retry of the first record. The retry is not taken for a duplicate of itself.
  EXPECT_EQ(codes, (std::vector<int>{seConnect, seDuplicate, seSuccess, seDuplicate, seSuccess}));
  EXPECT_EQ(ReadFile(results_), "b@x.test,0\r\na@x.test,0\r\nB@x.TEST,5\r\na@x.test,5\r\n");
}

TEST_F(SmtpClientTest, DuplicatesFoldOnlyAsciiLettersAsTheDoNotSendListDoes) {
  UseRecords({u"\u00c4nn@x.test", u"\u00e4nn@x.test", u"ANN@x.test", u"ann@X.test"});
  Configure(1, 1);
  client_->put_HostName(Bstr(u"mail.example.test"));
  client_->put_DisableDuplicates(VARIANT_TRUE);
  UseScript({});
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  std::vector<int> codes;
  for (const auto& p : Progress()) codes.push_back(p.first);
  EXPECT_EQ(codes, (std::vector<int>{seSuccess, seSuccess, seSuccess, seDuplicate}));
}

TEST_F(SmtpClientTest, AddressListsRestrictTheRun) {
  std::string exclude = TempPath("exclude.txt"), include = TempPath("include.txt");
  // The checker writes bounce addresses in lower case; the record has capitals.
  WriteFile(exclude, "bounced@x.test,bounce\r\n\"gone, really@x.test\",remove\r\n");
  WriteFile(include, "Bounced@X.test\nkept@x.test\ngone, really@x.test\n");  // LF only
  UseRecords({u"Bounced@X.test", u"kept@x.test", u"other@x.test", u"gone, really@x.test"});
  Configure(1, 1);
  client_->put_ExcludeListFile(Bstr(kv::text::Utf8ToUtf16(exclude)));
  client_->put_IncludeListFileName(Bstr(kv::text::Utf8ToUtf16(include)));
  UseScript({});
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(log_.transmitted, std::vector<std::u16string>{u"kept@x.test"});
  // The address with a comma is quoted here just as in the list written above. The three lines are
  // in address order, which puts record 4 before record 3.
  EXPECT_EQ(ReadFile(results_), "Bounced@X.test,1\r\n\"gone, really@x.test\",1\r\nother@x.test,1\r\n");
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), 1);
  ::unlink(exclude.c_str());
  ::unlink(include.c_str());
}

// However an editor saved the list, every address it names is kept out
// (or, for a send-only list, let in): with a byte-order mark of UTF-8 or
// UTF-16 in either order, and in the results file's quoted form.
TEST_F(SmtpClientTest, ListsSavedInEveryEncodingRestrictTheRun) {
  // Puts the byte-order mark in front of the encoded text: FF FE for little-endian, FE FF for
  // big-endian.
  auto utf16 = [](const std::string& text, bool little) {
    return (little ? "\xFF\xFE" : "\xFE\xFF") + kv::engine::test::Utf16Bytes(kv::text::Utf8ToUtf16(text), little);
  };
  const std::string listed = "first@x.test,bounce\r\nsecond@x.test\r\n\"a\\\"b,c@x.test\",2\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ansi", listed},
      {"utf-8 mark", "\xEF\xBB\xBF" + listed},
      {"utf-16le mark", utf16(listed, true)},
      {"utf-16be mark", utf16(listed, false)},
  };
  const std::vector<std::u16string> records = {u"first@x.test", u"second@x.test", u"a\"b,c@x.test", u"other@x.test"};
  int runs = 0;
  for (bool sendOnly : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sendOnly ? ", send-only list" : ", do-not-send list"));
      const std::string list = TempPath("encoded_list.txt");
      WriteFile(list, c.bytes);
      // The log is compared as a whole after each run, so the addresses of the run before must go.
      log_.transmitted.clear();
      UseRecords(records);
      Configure(1, 1);
      // Each run sets both list properties, so that a do-not-send list from the first half does
      // not stay in force during the send-only half.
      client_->put_ExcludeListFile(Bstr(sendOnly ? u"" : kv::text::Utf8ToUtf16(list)));
      client_->put_IncludeListFileName(Bstr(sendOnly ? kv::text::Utf8ToUtf16(list) : u""));
      UseScript({});
      ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
      ASSERT_TRUE(WaitComplete(++runs));
      // The first three records are on the list and the fourth is not, so the two kinds of list
      // must give exactly opposite results.
      const std::vector<std::u16string> want =
          sendOnly ? std::vector<std::u16string>(records.begin(), records.begin() + 3)
                   : std::vector<std::u16string>{u"other@x.test"};
      EXPECT_EQ(log_.transmitted, want);
      ::unlink(list.c_str());
    }
  }
}

TEST_F(SmtpClientTest, SendOnlyListCutAtAnOverlongLineAdmitsWhatWasRead) {
  std::string include = TempPath("include_long.txt");
  WriteFile(include, "a@x.test\r\n" + std::string(5000, 'z') + "\r\nb@x.test\r\n");
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(1, 1);
  client_->put_IncludeListFileName(Bstr(kv::text::Utf8ToUtf16(include)));
  UseScript({});
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(log_.transmitted, std::vector<std::u16string>{u"a@x.test"});
  ::unlink(include.c_str());
}

namespace {

using kv::test::FileSizeLimit;

}  // namespace

// A results file that cannot be created, or not written to its end (a full
// disk), keeps whole lines only; the run says why, and from which record
// the file is incomplete, in LogFileError by the time OnSendComplete comes,
// and sends every record all the same. The events stay one OnProgressTotal
// per record; a run after one that failed starts with LogFileError empty
// (the last case).
TEST_F(SmtpClientTest, AResultsFileThatCannotBeCreatedOrWrittenIsToldWithTheRunsEnd) {
  const std::string folder = TempPath("results-folder");
  ::mkdir(folder.c_str(), 0755);
  const std::string missing = TempPath("no-such-folder") + "/results.txt";
  auto quoted = [](const std::string& path) { return u"The results file \"" + kv::text::Utf8ToUtf16(path) + u"\" "; };
  // Every line here is 13 bytes long. A limit of 40 holds three lines, 39 bytes, and the one byte
  // left over must not show a piece of the fourth. A limit of 52 holds exactly the four success
  // lines, so the first failure line at the end of the run is what no longer fits.
  struct Case {
    const char* name;
    std::string logFile;
    std::set<std::u16string> failing;  // connection failures, booked at the end
    rlim_t limit;                      // 0: no limit
    std::string results;               // "<none>": no file
    std::u16string error;
  } cases[] = {
      {"success lines", results_, {}, 40, "r1@x.test,0\r\nr2@x.test,0\r\nr3@x.test,0\r\n",
       quoted(results_) + u"could not be written from record 4 on: File too large; the file is incomplete"},
      {"failure lines at the end", results_, {u"r5@x.test", u"r6@x.test"}, 52,
       "r1@x.test,0\r\nr2@x.test,0\r\nr3@x.test,0\r\nr4@x.test,0\r\n",
       quoted(results_) +
           u"could not be written at the end of the run (the lines of the addresses not sent): File too large; "
           u"the file is incomplete"},
      {"path names a folder", folder, {u"r2@x.test"}, 0, "<none>",
       quoted(folder) + u"could not be created: Is a directory; no results were written"},
      {"folder missing", missing, {}, 0, "<none>",
       quoted(missing) + u"could not be created: No such file or directory; no results were written"},
      {"a device", "/dev/null", {}, 0, "<none>",
       quoted("/dev/null") + u"could not be created: it is not a plain file; no results were written"},
      {"written whole", results_, {u"r6@x.test"}, 0,
       "r1@x.test,0\r\nr2@x.test,0\r\nr3@x.test,0\r\nr4@x.test,0\r\nr5@x.test,0\r\nr6@x.test,6\r\n", u""},
  };
  std::u16string atCompletion;
  // Reads LogFileError inside OnSendComplete and not after the wait, so the test shows that the
  // text is already there when the host is told of the end.
  sink_->onComplete = [&] {
    Bstr error;
    EXPECT_EQ(client_->get_LogFileError(&error), S_OK);
    atCompletion = error.str();
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->events.clear();
    log_.transmitted.clear();
    ::unlink(results_.c_str());
    UseRecords({u"r1@x.test", u"r2@x.test", u"r3@x.test", u"r4@x.test", u"r5@x.test", u"r6@x.test"});
    Configure(1, 1);
    // Overrides the path that Configure has just set.
    client_->put_LogFile(Bstr(kv::text::Utf8ToUtf16(c.logFile)));
    client_->put_HostName(Bstr(u"mail.example.test"));
    const std::set<std::u16string> failing = c.failing;
    UseScript([failing](const std::u16string& a, int) -> Outcome {
      return {seSuccess, failing.count(a) ? seConnect : seSuccess};
    });
    {
      // Holds the size limit only around the run; without a limit in the case the optional stays
      // empty. The block ends before the file is read and the next case begins.
      std::optional<FileSizeLimit> full;
      if (c.limit) full.emplace(c.limit);
      ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
      ASSERT_TRUE(WaitComplete(++runs));
    }
    EXPECT_EQ(log_.transmitted.size(), 6u);
    EXPECT_EQ(::access(results_.c_str(), F_OK) == 0 ? ReadFile(results_) : "<none>", c.results);
    EXPECT_EQ(atCompletion, c.error);
    // One progress event per record, each with its recipient's result.
    const auto progress = Progress();
    ASSERT_EQ(progress.size(), 6u);
    for (const auto& [code, text] : progress) {
      // The text of a notice begins with the address, followed by a comma and a tab, so the part
      // before the first comma is the recipient.
      const std::u16string address = text.substr(0, text.find(u','));
      EXPECT_EQ(code, failing.count(address) ? seConnect : seSuccess) << U8(text);
      EXPECT_EQ(text.find(u"results file"), std::u16string::npos) << U8(text);
    }
  }
  ::rmdir(folder.c_str());
}

TEST_F(SmtpClientTest, TestRunComposesButNeverTransmits) {
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(2, 1);
  client_->put_HostName(Bstr(u"mail.example.test"));
  // A transmission would end in seConnect, so the success codes below can only come from a run
  // that skips Transmit. The records still count as sent and still get success lines.
  UseScript([](const std::u16string&, int) -> Outcome { return {seSuccess, seConnect}; });
  ASSERT_EQ(client_->SendMail(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_TRUE(log_.transmitted.empty());
  EXPECT_EQ(log_.composed.size(), 2u);
  for (const auto& [code, text] : Progress()) {
    EXPECT_EQ(code, seSuccess);
    EXPECT_EQ(text.substr(text.find(u'\t') + 1), u"Message sent");
  }
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 2);
  std::string file = ReadFile(results_);
  EXPECT_NE(file.find("a@x.test,0\r\n"), std::string::npos);
  EXPECT_NE(file.find("b@x.test,0\r\n"), std::string::npos);
}

// A record the cursor cannot read fails on its own, with its number and
// the data source's reason, and the run goes on with the next one; a cursor
// that cannot move on ends the pass with a notice that says so. Neither
// ends the run in silence.
TEST_F(SmtpClientTest, UnreadableRecordsAreReportedAndTheRunGoesOn) {
  // The notice begins with the comma because there is no address to put in front of it.
  const std::u16string unread = u",\tRecord ";
  const std::u16string because = u" could not be read from the data source: the row is damaged";
  struct Case {
    const char* name;
    // These sets count rows from 0, while the texts count records from 1: unreadable {1} is
    // reported as "Record 2".
    std::set<long> unreadable, stuck;
    std::vector<std::pair<int, std::u16string>> want;
    std::vector<std::u16string> composed;
    std::string results;
    // An unreadable record counts as prepared but not as parsed, so a bad middle record gives 4
    // and 3. A cursor stuck after record 2 ends the pass with 2 prepared, and the extra notice
    // about it counts as neither.
    LONG prepared, parsed;
  };
  auto sent = [](const char16_t* a) { return std::pair<int, std::u16string>(seSuccess, std::u16string(a) + u",\tMessage sent"); };
  auto failed = [&](int record) {
    return std::pair<int, std::u16string>(seParse, unread + kv::text::Utf8ToUtf16(std::to_string(record)) + because);
  };
  const Case cases[] = {
      {"middle record", {1}, {},
       {sent(u"a@x.test"), failed(2), sent(u"c@x.test"), sent(u"d@x.test")},
       {u"a@x.test", u"c@x.test", u"d@x.test"}, "a@x.test,0\r\nc@x.test,0\r\nd@x.test,0\r\n", 4, 3},
      {"first record", {0}, {},
       {failed(1), sent(u"b@x.test"), sent(u"c@x.test"), sent(u"d@x.test")},
       {u"b@x.test", u"c@x.test", u"d@x.test"}, "b@x.test,0\r\nc@x.test,0\r\nd@x.test,0\r\n", 4, 3},
      {"two in a row and the last", {1, 2, 3}, {},
       {sent(u"a@x.test"), failed(2), failed(3), failed(4)}, {u"a@x.test"}, "a@x.test,0\r\n", 4, 1},
      {"cursor stuck after a record", {}, {1},
       {sent(u"a@x.test"), sent(u"b@x.test"),
        {seParse, u",\tThe data source could not move on after record 2: the row is damaged; "
                  u"the records after it were not sent"}},
       {u"a@x.test", u"b@x.test"}, "a@x.test,0\r\nb@x.test,0\r\n", 2, 2},
      {"cursor stuck on an unreadable record", {1}, {1},
       {sent(u"a@x.test"), failed(2),
        {seParse, u",\tThe data source could not move on after record 2: the row is damaged; "
                  u"the records after it were not sent"}},
       {u"a@x.test"}, "a@x.test,0\r\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that no fault carries over. It is filled before the run
    // starts and is shared with the provider.
    auto faults = std::make_shared<kv::test::MemoryFaults>();
    faults->unreadable = c.unreadable;
    faults->stuck = c.stuck;
    UseRecords({u"a@x.test", u"b@x.test", u"c@x.test", u"d@x.test"}, faults);
    log_.composed.clear();
    sink_->events.clear();
    Configure(1, 1);
    client_->put_HostName(Bstr(u"mail.example.test"));
    UseScript({});
    const int before = sink_->completions;
    ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
    ASSERT_TRUE(WaitComplete(before + 1));
    EXPECT_EQ(Progress(), c.want);
    EXPECT_EQ(sink_->events.back().id, dk::OnSendComplete);
    std::vector<std::u16string> composed;
    for (const auto& [address, pass] : log_.composed) composed.push_back(address);
    EXPECT_EQ(composed, c.composed);
    // An unreadable record has no address to book in the results file.
    EXPECT_EQ(ReadFile(results_), c.results);
    EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), c.prepared);
    EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statParsed), c.parsed);
  }
}

// A record that was read in the first pass and cannot be read when a retry
// pass moves back to it is reported in that pass.
TEST_F(SmtpClientTest, RecordUnreadableInARetryPassIsReported) {
  // The test keeps a writable pointer to the faults the provider reads, so the script can damage a
  // row while the run is going on.
  auto faults = std::make_shared<kv::test::MemoryFaults>();
  faults->reason = u"the table changed";
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"}, faults);
  Configure(1, 2, 1);
  client_->put_HostName(Bstr(u"mail.example.test"));
  UseScript([faults](const std::u16string& a, int pass) -> Outcome {
    if (a != u"b@x.test" || pass != 1) return {};
    // Set while b is being composed in pass 1, when its address has already been read. The row
    // thus fails only when pass 2 goes back to it.
    faults->unreadable = {1};  // once the cursor has read b
    return {seSuccess, seConnect};
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(Starts(), (std::vector<std::vector<int>>{{2, 1, 3}, {2, 2, 1}}));
  std::vector<std::pair<int, std::u16string>> want = {
      {seSuccess, u"a@x.test,\tMessage sent"},
      {seConnect, u"b@x.test,\tConnection failed: 421 busy"},
      {seSuccess, u"c@x.test,\tMessage sent"},
      {seParse, u",\tRecord 2 could not be read from the data source: the table changed"}};
  EXPECT_EQ(Progress(), want);
  EXPECT_EQ(sink_->events.back().id, dk::OnSendComplete);
  // Pass 2 had no address to book its failure under, so b keeps the line of its connection failure
  // from pass 1.
  EXPECT_EQ(ReadFile(results_), "a@x.test,0\r\nc@x.test,0\r\nb@x.test,6\r\n");
}

// Ten threads are asked for, but a run over one record makes only one worker. The retry passes
// take the same record again, and the cursor stays on it throughout.
TEST_F(SmtpClientTest, CurrentRecordOnlyUsesOneWorkerAndKeepsTheCursor) {
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
  Configure(10, 2);
  client_->put_ProcessAllRecords(VARIANT_FALSE);
  ASSERT_EQ(provider_->put_AbsolutePosition(1), S_OK);
  UseScript([](const std::u16string&, int pass) -> Outcome { return {seSuccess, pass == 1 ? seConnect : seSuccess}; });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  std::vector<std::pair<std::u16string, int>> want = {{u"b@x.test", 1}, {u"b@x.test", 2}};
  EXPECT_EQ(log_.composed, want);
  EXPECT_EQ(log_.maxLiveWorkers.load(), 1);
  EXPECT_EQ(Position(), 1);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 1);
}

TEST_F(SmtpClientTest, CursorAfterTheLastRecordIsRestored) {
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(1, 1);
  provider_->MoveLast();
  provider_->MoveNext();
  // Makes sure the run starts with the cursor past the end, which is the position that must come
  // back afterwards.
  ASSERT_EQ(Position(), -3);
  UseScript({});
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(log_.composed.size(), 2u);
  EXPECT_EQ(Position(), -3);
}

// With no worker the run still raises OnSendStart and OnSendComplete. A single start shows that
// the record left undone is not carried into the two further passes allowed.
TEST_F(SmtpClientTest, ThreadCountZeroProcessesNothing) {
  UseRecords({u"a@x.test"});
  Configure(0, 3);
  UseScript({});
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_TRUE(log_.composed.empty());
  EXPECT_EQ(Starts(), (std::vector<std::vector<int>>{{3, 1, 1}}));
}

// ---- stopping ----

TEST_F(SmtpClientTest, StopMidRunCancelsTheRecordInTransfer) {
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
  // The resend delay is far longer than the wait of 10 seconds below, so a run that went into a
  // retry wait would fail the test.
  Configure(1, 3, 600);
  client_->put_HostName(Bstr(u"mail.example.test"));
  std::atomic<int> transfers{0};
  UseScript({}, [&](SendRun* run) {
    // Only the second transfer waits; the first must finish, because its notice is what makes the
    // host call Stop.
    if (++transfers != 2) return;
    // The second transfer runs until the host stops the run.
    for (int i = 0; i < 1000 && !run->StopRequested(); ++i) std::this_thread::sleep_for(10ms);
  });
  // Called for both notices, so Stop is also called a second time when the run is already
  // stopping.
  sink_->onProgress = [&](int, const std::u16string&) { client_->Stop(); };
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete(1, 10s));
  std::vector<int> codes;
  for (const auto& p : Progress()) codes.push_back(p.first);
  EXPECT_EQ(codes, (std::vector<int>{seSuccess, seCancelled}));
  EXPECT_EQ(log_.transmitted.size(), 2u);  // c was never reached
  // The cancelled record gets a failure line with its own code. c was not begun and has no line.
  EXPECT_EQ(ReadFile(results_), "a@x.test,0\r\nb@x.test,11\r\n");
  EXPECT_FALSE(IsSending());
}

TEST_F(SmtpClientTest, StopDuringTheResendWaitEndsTheRunAtOnce) {
  UseRecords({u"a@x.test"});
  Configure(1, 3, 600);
  UseScript([](const std::u16string&, int) -> Outcome { return {seSuccess, seConnect}; });
  // The failure's notice comes when the first pass is over: stop then.
  sink_->onProgress = [&](int, const std::u16string&) { client_->Stop(); };
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete(1, 10s));
  // The resend delay is set to 600, so ending within 10 seconds shows that Stop broke the wait
  // off. The single start shows that no second pass followed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(ReadFile(results_), "a@x.test,6\r\n");
}

TEST_F(SmtpClientTest, StopDuringTheFirstPassOfATestRunSkipsTheRetries) {
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
  Configure(1, 3, 600);
  // Missing attachments are retried, also in a test run. Stop comes before
  // the pass has ended: the pass itself goes on to the end.
  bool stopped = false;
  // The factory asks for the stop as it makes the first worker, before any record is composed. A
  // plain bool is enough for this, since the run has one thread.
  client_->SetRecordWorkerFactory([&](const WorkerStart& s) {
    if (!stopped) {
      stopped = true;
      s.run->RequestStop();
    }
    return std::make_unique<ScriptedWorker>(
        s, [](const std::u16string&, int) -> Outcome { return {seNoAttach, seSuccess}; }, &log_, nullptr);
  });
  ASSERT_EQ(client_->SendMail(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitComplete(1, 10s));
  // All three records are composed despite the stop, for a test run has no transfer to cancel. The
  // stop shows only in the missing second pass, although seNoAttach would be retried.
  EXPECT_EQ(log_.composed.size(), 3u);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(ReadFile(results_), "a@x.test,3\r\nb@x.test,3\r\nc@x.test,3\r\n");
}

TEST_F(SmtpClientTest, StopWhenIdleIsHarmless) {
  // Called before a project is set and with no run to end; it must still return S_OK.
  EXPECT_EQ(client_->Stop(), S_OK);
  UseRecords({u"a@x.test"});
  Configure(1, 1);
  UseScript({});
  // A Stop before the run does not carry into it.
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 1);
}

// ---- the host calling back, and the final release ----

TEST_F(SmtpClientTest, SendMailAgainFromOnSendComplete) {
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(2, 1);
  UseScript({});
  // Starts as an error, so a hook that was never called cannot pass for a successful second
  // SendMail.
  HRESULT again = E_UNEXPECTED;
  sink_->onComplete = [&] {
    // Without this test each completion would start another run and the sequence would not end.
    if (sink_->completions == 1) {
      EXPECT_FALSE(IsSending());
      again = client_->SendMail(VARIANT_FALSE);
    }
  };
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete(2));
  EXPECT_EQ(again, S_OK);
  EXPECT_EQ(log_.composed.size(), 4u);
  EXPECT_EQ(Starts().size(), 2u);
  // Statistics start anew with each run.
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 2);
}

TEST_F(SmtpClientTest, ReleasingTheClientDuringARunStopsAndWaits) {
  UseRecords({u"a@x.test", u"b@x.test", u"c@x.test"});
  // Three workers for three records, so several transfers can be open at the moment of the
  // release.
  Configure(3, 3, 600);
  std::atomic<bool> inTransfer{false};
  UseScript({}, [&](SendRun* run) {
    inTransfer = true;
    for (int i = 0; i < 1000 && !run->StopRequested(); ++i) std::this_thread::sleep_for(10ms);
  });
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  // Sleeps without pumping the queue, so no event reaches the sink before the release. Waits at
  // most about 5 seconds for the first transfer to begin.
  for (int i = 0; i < 500 && !inTransfer; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inTransfer);
  auto start = std::chrono::steady_clock::now();
  client_.Reset();  // the last reference
  // A transfer left to itself lasts about 10 seconds, so returning within 5 shows that the last
  // release asks the run to stop and does not just wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Every worker object is gone by now; notices still queued are dropped.
  EXPECT_EQ(log_.liveWorkers.load(), 0);
  // Handles what is still queued for this thread. A completion notice that had survived the client
  // would reach the sink here.
  kv::sys::EventQueue::ForCurrentThread()->Drain();
  EXPECT_EQ(sink_->completions, 0);
}

TEST_F(SmtpClientTest, WorkersRunAtTheLowerPriorityAsked) {
  UseRecords({u"a@x.test"});
  Configure(1, 1);
  int base = ::getpriority(PRIO_PROCESS, 0);
  // Lies outside the range of nice values, -20 to 19, so a hook that never ran is noticed.
  std::atomic<int> seen{-100};
  UseScript({}, [&](SendRun*) {
    // Linux keeps the nice value per thread, and getpriority takes a thread id here. The id comes
    // from the system call, because the process id would name the host's main thread.
    seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  client_->put_ThreadPriority(tpIdle);
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete());
  // 19 is the lowest priority Linux has, and tpIdle is expected to reach it.
  EXPECT_EQ(seen.load(), 19);
  // The host's own thread keeps its priority.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base);
}

// Composition by the engine's own worker finds the bad address by itself. That record counts as
// prepared but not as parsed, and despite a retry count of 3 each record gives just one notice.
TEST_F(SmtpClientTest, WithoutAWorkerOfItsOwnTheEngineComposesAndATestRunOpensNoConnection) {
  UseRecords({u"a@x.test", u"not an address", u"b@x.test"});
  ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
  ASSERT_EQ(project_->putref_DataProvider(provider_.get()), S_OK);
  project_->put_ReceiptDbField(Bstr(u"Email"));
  project_->put_SenderEmail(Bstr(u"me@x.test"));
  project_->put_PlainText(Bstr(u"Hello <%[Email]%>"));
  Configure(2, 3);
  client_->SetRecordWorkerFactory({});
  // A host where nothing listens: a test run never connects.
  client_->put_HostName(Bstr(u"127.0.0.1"));
  client_->put_SmtpPort(1);
  ASSERT_EQ(client_->SendMail(VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitComplete());
  // Two workers may finish in any order, so the notices are compared as a multiset.
  std::multiset<std::pair<int, std::u16string>> got;
  for (auto& p : Progress()) got.insert(p);
  std::multiset<std::pair<int, std::u16string>> want = {{seSuccess, u"a@x.test,\tMessage sent"},
                                                        {seBadEmail, u"not an address,\tBad email address"},
                                                        {seSuccess, u"b@x.test,\tMessage sent"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 2);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statParsed), 2);
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statPrepared), 3);
  // Success lines for a remote host as they come, the failure at the end.
  std::string file = ReadFile(results_);
  EXPECT_NE(file.find("a@x.test,0\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("b@x.test,0\r\n"), std::string::npos) << file;
  // The failure line must be the last one, even if the bad address was dealt with before the
  // others were sent.
  EXPECT_EQ(file.substr(file.size() - std::string("not an address,2\r\n").size()), "not an address,2\r\n") << file;
}

// The engine's worker against a port where nothing listens: ten attempts a
// second apart, then a connection failure; Stop ends the attempts at once.
TEST_F(SmtpClientTest, EngineWorkerConnectionFailureAndStop) {
  for (bool stop : {true, false}) {
    // Each round gets a new client and a new sink, so completions count from 0 again. gtest's own
    // closing TearDown then finds no client and skips the stop and release.
    SetUp();
    UseRecords({u"a@x.test"});
    Configure(1, 1);
    UseEngineWorker(1);
    ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
    if (stop) {
      // Lets the engine run for a second and a half, so that Stop falls among the attempts instead
      // of before the first one.
      client_->EventQueue()->RunFor(1500ms);
      client_->Stop();
    }
    ASSERT_TRUE(WaitComplete(1, 60s));
    auto p = Progress();
    ASSERT_EQ(p.size(), 1u);
    if (stop) {
      EXPECT_EQ(p[0].first, seCancelled);
      EXPECT_EQ(p[0].second, u"a@x.test,\tOperation cancelled by user");
    } else {
      EXPECT_EQ(p[0].first, seConnect);
      EXPECT_EQ(p[0].second.rfind(u"a@x.test,\tConnection failed: ", 0), 0u) << kv::text::Utf16ToUtf8(p[0].second);
      // The prefix alone is not enough; some reason must follow it.
      EXPECT_GT(p[0].second.size(), std::u16string(u"a@x.test,\tConnection failed: ").size());
      EXPECT_EQ(ReadFile(results_), "a@x.test,6\r\n");
    }
    TearDown();
  }
}

// Replies no step may take for its success (RFC 5321 4.2): codes whose
// first digit is not 2 to 5, a line without a code, and a good first line
// followed by one without a code.
const std::string kBadReplies[] = {"000 no", "099 no", "199 no", "600 no",
                                   "999 no", "garbage", "250-so far so good\r\nno code here"};

// Whatever step gets such a reply fails the record as a transmission
// failure that quotes it; nothing is reported sent.
TEST_F(SmtpClientTest, EngineWorkerFailsEveryStepAnsweredWithoutAValidCode) {
  // Four steps with seven replies each make 28 runs, each with its own server and client.
  for (const char* step : {"MAIL FROM:", "RCPT TO:", "DATA", "<end of data>"}) {
    for (const std::string& bad : kBadReplies) {
      SCOPED_TRACE(std::string(step) + " answered " + bad);
      SetUp();
      kv::engine::test::FakeServer server;
      server.respond = [&](const std::string& line) {
        // Only the step under test gets the bad reply; every other line is answered normally, so
        // the session does reach that step.
        return line.rfind(step, 0) == 0 ? bad + "\r\n" : kv::engine::test::FakeServer::DefaultReply(line);
      };
      server.Start();
      UseRecords({u"a@x.test"});
      Configure(1, 1);
      UseEngineWorker(server.port());
      ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
      ASSERT_TRUE(WaitComplete(1, 30s));
      auto p = Progress();
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].first, seTransmit);
      // The reply is quoted whole, with the line break inside a two-line reply but without the one
      // that ends it.
      EXPECT_EQ(U8(p[0].second), "a@x.test,\tTransmission failed: " + bad);
      EXPECT_EQ(ReadFile(results_), "a@x.test,7\r\n");
      EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 0);
      server.Stop();
      TearDown();
    }
  }
}

// The same replies to the greeting, or to both EHLO and HELO, fail every
// connection attempt. Connection c gets bad reply c % 7, to the greeting
// when c / 7 is even, else to the hello: the twenty attempts of two records
// meet every reply at both steps.
TEST_F(SmtpClientTest, EngineWorkerFailsTheConnectionWhenGreetingOrHelloHasNoValidCode) {
  // With n = 7, connection 9 gets reply 9 % 7 = 2, "199 no", and since 9 / 7 = 1 is odd, it gets
  // it at the hello. Connections 0 to 6 and 14 to 19 fail at the greeting, 7 to 13 at the hello.
  const int n = static_cast<int>(std::size(kBadReplies));
  auto bad = [&](int c) { return kBadReplies[c % n] + "\r\n"; };
  auto atHello = [&](int c) { return (c / n) % 2 == 1; };
  kv::engine::test::FakeServer server;
  server.greetingFor = [&](int c) { return atHello(c) ? std::string("220 fake.test\r\n") : bad(c); };
  server.respondIn = [&](int c, const std::string& line) {
    // EHLO and HELO are refused alike, so falling back from one to the other cannot save the
    // connection.
    if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) return bad(c);
    return kv::engine::test::FakeServer::DefaultReply(line);
  };
  server.Start();
  UseRecords({u"a@x.test", u"b@x.test"});
  Configure(2, 1);
  UseEngineWorker(server.port());
  ASSERT_EQ(client_->SendMail(VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitComplete(1, 90s));
  // Ten attempts for each of the two records.
  EXPECT_EQ(server.Connections(), 20);
  for (const auto& line : server.Lines()) EXPECT_NE(line.rfind("MAIL", 0), 0u) << "a connection went on to " << line;
  auto p = Progress();
  ASSERT_EQ(p.size(), 2u);
  for (const auto& [code, text] : p) {
    EXPECT_EQ(code, seConnect);
    const std::string t = U8(text);
    const size_t quote = t.find(",\tConnection failed: ");
    ASSERT_NE(quote, std::string::npos) << t;
    // 21 is the length of the prefix searched for above, so the rest of the text must be one of
    // the replies in full. Which one it is depends on how the connections of the two workers
    // interleave, so any of them is accepted.
    EXPECT_NE(std::find(std::begin(kBadReplies), std::end(kBadReplies), t.substr(quote + 21)), std::end(kBadReplies))
        << t;
  }
  EXPECT_EQ(ReadFile(results_), "a@x.test,6\r\nb@x.test,6\r\n");
  EXPECT_EQ(Stat(&KvSmtpClientImpl::get_statSent), 0);
}

}  // namespace
