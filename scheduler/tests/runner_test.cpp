#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "scheduler/core/task_runner.h"
#include "scheduler/tests/support.h"

namespace kv::sched {
namespace {

using test::At;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(doc_.LoadXml(kNewScheduleText, &reason));
    clock_.now = At(2026, 3, 14, 10, 0, 30);
    env_.programDir = dir_.path();
    env_.relay = nullptr;
    env_.settings.WriteText(kv::shared::setting::LogDir, dir_.File("logs"));
    env_.settings.WriteText(kv::shared::setting::HostName, "smtp.example.test");
  }
  int Add(const std::string& name, SchedTime start, bool cyclic = false, SchedSpan period = 0) {
    auto id = model_.AddTask({name, "/p/" + name + ".kvq", start, cyclic, period});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  TaskStatus St(int id) const { return model_.Status(id); }
  TaskHistory History(int id) {
    TaskHistory h;
    EXPECT_TRUE(model_.ReadFields(id, nullptr, &h));
    return h;
  }
  // The engine's side of a run that sends `records` without failures.
  void Finish(int records = 5) {
    runner_.OnSendStart(1, 1, records);
    runner_.OnSendComplete();
  }

  kv::shared::test::SettingsSandbox sandbox_;
  test::ScratchDir dir_;
  test::FakeClock clock_;
  ScheduleDocument doc_;
  TaskModel model_{doc_, dir_.File("schedule.xml"), clock_};
  test::FakeBackend backend_;
  kv::shared::ConfigureEnvironment env_;
  TaskRunner runner_{model_, backend_, env_};
};

TEST_F(RunnerTest, TwoDueTasksRunOneAfterTheOtherInListOrder) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const int b = Add("b", At(2026, 3, 14, 9, 30));
  const int later = Add("later", At(2026, 3, 14, 10, 1));
  runner_.DueCheck();
  EXPECT_EQ(St(a), TaskStatus::Running);
  EXPECT_EQ(St(b), TaskStatus::Queued);
  EXPECT_EQ(St(later), TaskStatus::Stopped);
  EXPECT_EQ(runner_.queue(), std::deque<int>{b});
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"open /p/a.kvq", "send"}));
  // Both starts were recorded at the minute of the check.
  EXPECT_EQ(History(a).lastStart, At(2026, 3, 14, 10, 0));
  EXPECT_EQ(History(b).attempts, 1);
  EXPECT_EQ(model_.View(b).nextRun, "N/A");

  // A second tick while they wait changes nothing.
  runner_.DueCheck();
  EXPECT_EQ(runner_.queue().size(), 1u);
  EXPECT_EQ(History(b).attempts, 1);

  clock_.now = At(2026, 3, 14, 10, 2, 5);
  Finish();
  EXPECT_EQ(St(a), TaskStatus::Stopped);
  EXPECT_EQ(St(b), TaskStatus::Running);
  EXPECT_EQ(History(a).lastFinish, At(2026, 3, 14, 10, 2, 5));
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"open /p/a.kvq", "send", "close", "open /p/b.kvq", "send"}));
  Finish();
  EXPECT_FALSE(runner_.busy());
  EXPECT_EQ(model_.View(a).nextRun, "None");
  EXPECT_EQ(runner_.currentTask(), 0);

  // Not due again; the later task is, at its minute.
  clock_.now = At(2026, 3, 14, 10, 1, 10);
  runner_.DueCheck();
  EXPECT_EQ(St(later), TaskStatus::Running);
  EXPECT_EQ(History(a).attempts, 1);
}

TEST_F(RunnerTest, DueCheckSkipsRunningQueuedAndDisabled) {
  const int a = Add("a", At(2026, 3, 14, 9, 0), true, kHour);
  const int b = Add("b", At(2026, 3, 14, 9, 0), true, kHour);
  const int c = Add("c", At(2026, 3, 14, 9, 0), true, kHour);
  runner_.ToggleDisabled(c);
  EXPECT_EQ(St(c), TaskStatus::Disabled);
  runner_.DueCheck();
  EXPECT_EQ(St(a), TaskStatus::Running);
  EXPECT_EQ(St(b), TaskStatus::Queued);
  EXPECT_EQ(History(c).attempts, 0);
  // The disabled mark is in the file: a restart keeps it.
  model_.LoadRows();
  EXPECT_EQ(St(c), TaskStatus::Disabled);
  runner_.ToggleDisabled(c);
  EXPECT_EQ(St(c), TaskStatus::Stopped);
  model_.LoadRows();
  EXPECT_EQ(St(c), TaskStatus::Stopped);
}

TEST_F(RunnerTest, RunOnlyFromPendingOrStopped) {
  const int a = Add("a", At(2026, 3, 15, 9, 0));
  const int b = Add("b", At(2026, 3, 15, 9, 0), true, kDay);
  const int c = Add("c", At(2026, 3, 15, 9, 0));
  runner_.ToggleDisabled(c);
  EXPECT_TRUE(runner_.RunNow(a));  // a start in the future does not matter
  EXPECT_EQ(St(a), TaskStatus::Running);
  EXPECT_FALSE(runner_.RunNow(a)) << "running";
  EXPECT_TRUE(runner_.RunNow(b));
  EXPECT_EQ(St(b), TaskStatus::Queued);
  EXPECT_FALSE(runner_.RunNow(b)) << "queued";
  EXPECT_FALSE(runner_.RunNow(c)) << "disabled";
  EXPECT_EQ(History(c).attempts, 0);
  Finish();
  Finish();
  EXPECT_EQ(St(b), TaskStatus::Pending);
  EXPECT_TRUE(runner_.RunNow(b)) << "pending";
}

TEST_F(RunnerTest, StopOnAQueuedOrPendingTaskLeavesTheSendAlone) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const int b = Add("b", At(2026, 3, 14, 9, 0));
  const int p = Add("p", At(2026, 3, 15, 9, 0), true, kDay);
  model_.SetStatus(p, TaskStatus::Pending);
  runner_.DueCheck();
  ASSERT_EQ(St(a), TaskStatus::Running);
  ASSERT_EQ(St(b), TaskStatus::Queued);

  runner_.StopTask(b, false);
  EXPECT_EQ(St(b), TaskStatus::Stopped);
  EXPECT_TRUE(runner_.queue().empty());
  runner_.StopTask(p, false);
  EXPECT_EQ(St(p), TaskStatus::Stopped);
  EXPECT_EQ(backend_.Count("stop"), 0) << "another task's send was stopped";
  EXPECT_EQ(St(a), TaskStatus::Running);

  // The stopped task does not run later anyway: not after the completion,
  // not at the next ticks.
  Finish();
  EXPECT_EQ(backend_.Count("send"), 1);
  for (int i = 0; i < 3; ++i) {
    clock_.now += 10;
    runner_.DueCheck();
  }
  EXPECT_EQ(backend_.Count("send"), 1);
  EXPECT_EQ(St(b), TaskStatus::Stopped);
  EXPECT_EQ(History(b).log, "Stopped before the run started.");

  // Stop on the running task ends its send; a cyclic one is Pending again.
  const int cyc = Add("cyc", At(2026, 3, 14, 9, 0), true, kHour);
  runner_.DueCheck();
  ASSERT_EQ(St(cyc), TaskStatus::Running);
  runner_.StopTask(cyc, false);
  EXPECT_EQ(backend_.Count("stop"), 1);
  EXPECT_EQ(St(cyc), TaskStatus::Stopped);
  runner_.OnSendComplete();
  EXPECT_EQ(St(cyc), TaskStatus::Pending);
}

TEST_F(RunnerTest, RunThatCannotStartRecordsTheErrorAndGoesOn) {
  const int a = Add("a", At(2026, 3, 14, 9, 0), true, kHour);
  const int b = Add("b", At(2026, 3, 14, 9, 0));
  backend_.failOpen = "The project file was not found.";
  runner_.DueCheck();
  // a failed at once and b went the same way (the backend still fails).
  EXPECT_FALSE(runner_.busy());
  EXPECT_EQ(St(a), TaskStatus::Pending);
  EXPECT_EQ(St(b), TaskStatus::Stopped);
  const std::string want =
      "ERROR:\r\nThe project file was not found.\r\n------------------------\r\n"
      "Sent successfully:\t 0 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n---------------------";
  EXPECT_EQ(History(a).log, want);
  EXPECT_EQ(History(a).lastFinish, clock_.now);
  EXPECT_EQ(backend_.Count("close"), 2);

  // A refused property or a refused send is the same kind of end.
  backend_.failOpen.clear();
  backend_.client.refuse = "ThreadCount";
  EXPECT_TRUE(runner_.RunNow(b));
  EXPECT_NE(History(b).log.find("ERROR:\r\nrefused by the client\r\n"), std::string::npos) << History(b).log;
  backend_.client.refuse.clear();
  backend_.failSend = "Project is not open.";
  EXPECT_TRUE(runner_.RunNow(b));
  EXPECT_NE(History(b).log.find("ERROR:\r\nProject is not open.\r\n"), std::string::npos);
  EXPECT_FALSE(runner_.busy());
}

TEST_F(RunnerTest, ResultsFileIsNamedByAttemptAndItsFolderMade) {
  const int a = Add("News", At(2026, 3, 14, 9, 0), true, kMinute);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(runner_.RunNow(a));
    Finish();
  }
  EXPECT_EQ(backend_.client.Get("LogFile"), dir_.File("logs") + "/News_000004_results.csv");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("logs")));
  EXPECT_EQ(backend_.client.Get("ProcessAllRecords"), "true");
  EXPECT_EQ(backend_.client.Get("ThreadCount"), "5");

  // A folder that cannot be made ends the run before it starts.
  std::ofstream(dir_.File("blocker")) << "x";
  env_.settings.WriteText(kv::shared::setting::LogDir, dir_.File("blocker/logs"));
  EXPECT_TRUE(runner_.RunNow(a));
  EXPECT_NE(History(a).log.find("ERROR:\r\nUnable to create the results folder"), std::string::npos)
      << History(a).log;
  EXPECT_EQ(backend_.Count("send"), 4);
}

TEST_F(RunnerTest, ReportFromTheEventsGoesToTheHistory) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  runner_.DueCheck();
  runner_.OnSendStart(3, 1, 3);
  runner_.OnProgressTotal(1, 0, "ok@x.test");
  runner_.OnProgressTotal(2, 7, "bad@x.test,\tfailed");
  runner_.OnSendStart(3, 2, 1);
  runner_.OnProgressTotal(1, 0, "bad@x.test");
  runner_.OnSendComplete();
  const std::string log = History(a).log;
  EXPECT_EQ(log.rfind("Retry 1 of 3:", 0), 0u) << log;
  EXPECT_NE(log.find("Failed to send mail: \"bad@x.test,\tfailed\"\r\n---------------------\nRetry 2 of 3:"),
            std::string::npos)
      << log;
  EXPECT_EQ(log, runner_.lastReport());
  // Events that arrive when no run is awaited change nothing.
  runner_.OnSendComplete();
  EXPECT_EQ(History(a).log, log);
}

// What the engine tells at the run's end about its results file goes into
// the report on a line of its own; a later run that cannot start does not
// take it over.
TEST_F(RunnerTest, ResultsFileErrorOfTheRunIsInItsReport) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const std::string error = "The results file \"" + dir_.File("logs") +
                            "/a_000001_results.csv\" could not be created: Is a directory; no results were written";
  runner_.DueCheck();
  backend_.resultsError = error;
  runner_.OnSendStart(1, 1, 5);
  for (int i = 0; i < 5; ++i) runner_.OnProgressTotal(0, 0, "ok@x.test,\tMessage sent");
  runner_.OnSendComplete();
  EXPECT_EQ(History(a).log, "Retry 1 of 1:\n---------------------\nBuilt:\t\t 5 e-mails\r\n"
                            "Sent successfully:\t 5 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n" +
                                error + "\r\n---------------------");

  backend_.failOpen = "The project file was not found.";
  EXPECT_TRUE(runner_.RunNow(a));
  EXPECT_EQ(History(a).log.find("results file"), std::string::npos) << History(a).log;
}

TEST_F(RunnerTest, InterruptedRunIsNotStartedAgainByTheTimer) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  ASSERT_TRUE(model_.RecordStart(a, At(2026, 3, 14, 9, 0)));  // the program died while it sent
  model_.LoadRows();
  EXPECT_EQ(St(a), TaskStatus::Interrupted);
  runner_.DueCheck();
  EXPECT_EQ(backend_.Count("send"), 0);
  EXPECT_TRUE(runner_.RunNow(a)) << "the user may run it by hand";
  Finish();
  EXPECT_EQ(St(a), TaskStatus::Stopped);
}

TEST_F(RunnerTest, DeleteRefusesTheRunningTaskAndDropsQueuedOnes) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const int b = Add("b", At(2026, 3, 14, 9, 0));
  const int c = Add("c", At(2026, 3, 15, 9, 0));
  runner_.DueCheck();
  std::vector<int> refused;
  EXPECT_TRUE(runner_.DeleteTasks({a, b, c}, &refused));
  EXPECT_EQ(refused, std::vector<int>{a});
  EXPECT_TRUE(runner_.queue().empty());
  ASSERT_EQ(model_.rows().size(), 1u);
  EXPECT_EQ(model_.rows()[0].id, a);
  Finish();
  EXPECT_EQ(backend_.Count("send"), 1);
  // Identifiers are not reused after the delete.
  EXPECT_EQ(Add("d", At(2026, 3, 15, 9, 0)), 4);
}

TEST_F(RunnerTest, CloseStopsTheSendAndEmptiesTheQueue) {
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const int b = Add("b", At(2026, 3, 14, 9, 0));
  runner_.DueCheck();
  EXPECT_TRUE(runner_.StopForExit());
  EXPECT_EQ(backend_.Count("stop"), 1);
  EXPECT_TRUE(runner_.queue().empty());
  EXPECT_EQ(St(b), TaskStatus::Stopped);
  EXPECT_TRUE(runner_.busy()) << "the window waits for the completion";
  runner_.OnSendComplete();
  EXPECT_FALSE(runner_.busy());
  EXPECT_EQ(backend_.Count("send"), 1);
  EXPECT_GT(History(a).lastFinish, 0);
  EXPECT_FALSE(runner_.StopForExit());
}

TEST_F(RunnerTest, LocalRelayNotConfiguredEndsTheRunWithTheStarterMessage) {
  env_.settings.WriteText(kv::shared::setting::HostName, "localhost");
  kv::shared::test::FakeStarter starter;
  starter.fail = true;
  kv::shared::RelayStarter::Options o;
  o.relayProgram = dir_.path() + "/RelaySrv";
  o.configProgram = "/nonexistent/RelayCfg";
  o.configFailureText = "Couldn't launch SMTP server configuration utility.";
  kv::shared::RelayStarter relay(o, starter);
  env_.relay = &relay;
  std::vector<std::string> shown;
  runner_.onError = [&](const std::string& t) { shown.push_back(t); };
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  runner_.DueCheck();
  const std::string message = "Couldn't launch SMTP server configuration utility.\n\ncannot start";
  EXPECT_EQ(shown, std::vector<std::string>{message});
  EXPECT_EQ(backend_.Count("send"), 0);
  // The report names it too: nobody may have seen the box.
  EXPECT_EQ(History(a).log.rfind("ERROR:\r\n" + message + "\r\n", 0), 0u) << History(a).log;
  EXPECT_EQ(St(a), TaskStatus::Stopped);
}

class RelayRunTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    env_.settings.WriteText(kv::shared::setting::HostName, "localhost");
    env_.settings.WriteText(kv::shared::setting::DNSName0, "127.0.0.1");
  }
  // The relay program `program` started through `starter`.
  void UseRelay(kv::shared::IProgramStarter& starter, const std::string& program) {
    kv::shared::RelayStarter::Options o;
    o.relayProgram = program;
    o.configProgram = "/nonexistent/RelayCfg";
    relay_.emplace(o, starter);
    env_.relay = &*relay_;
  }
  // A stand-in program file (the fake starter never runs it).
  std::string StandIn() {
    const std::string path = dir_.File("RelaySrv");
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // Polls as the window's timer does, until the run no longer waits.
  bool FollowRelay(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (runner_.WaitingForRelay()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runner_.PollRelayStart();
    }
    return true;
  }
  std::optional<kv::shared::RelayStarter> relay_;
};

// What the relay tells decides the run: the send starts once it runs (a
// warning in the report when it has no port), or when another relay serves
// its queue; a relay that ended without saying it runs ends the run as one
// that fails to start, with the relay's reason.
TEST_F(RelayRunTest, TheRelaysWordDecidesTheRun) {
  struct Case {
    const char* name;
    std::string report, errors;
    bool sent;
    std::string logStart;
  };
  const std::string lockError = "SMTP Server Error: cannot open /srv/relay/RelaySrv.lock: Permission denied";
  const Case cases[] = {
      {"runs", "running", "", true, ""},
      {"served by another relay", "served", "SMTP Server: Another relay is already running on the queue", true, ""},
      {"no port", "no-listener", "SMTP Server Error: cannot listen on port 2525: Address already in use", true,
       std::string("WARNING: ") + kv::shared::kRelayNoListenerText +
           "\n\nSMTP Server Error: cannot listen on port 2525: Address already in use\r\n"},
      {"lock refused", "", lockError + "\n", false,
       std::string("ERROR:\r\n") + kv::shared::kRelayNotStartedText + "\n\n" + lockError + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.calls.clear();
    kv::shared::test::FakeStarter starter;
    starter.relayReport = c.report;
    starter.relayErrors = c.errors;
    UseRelay(starter, StandIn());
    const int a = Add(c.name, At(2026, 3, 14, 9, 0));
    runner_.DueCheck();
    ASSERT_TRUE(FollowRelay());
    EXPECT_EQ(backend_.Count("send"), c.sent ? 1 : 0);
    if (c.sent) Finish();
    EXPECT_FALSE(runner_.busy());
    EXPECT_EQ(History(a).log.rfind(c.logStart, 0), 0u) << History(a).log;
    EXPECT_EQ(starter.started, std::vector<std::string>{dir_.File("RelaySrv")});
  }
}

// The real relay program, unable to take the lock of its home (a folder in
// place of the lock file stops root too), or with its settings incomplete:
// the run's report holds the relay's own reason and nothing is sent.
TEST_F(RelayRunTest, TheRealRelaysReasonReachesTheReport) {
  const std::string root = dir_.File("relayroot") + "/";
  std::filesystem::create_directories(root + "RelaySrv.lock");
  kv::shared::CMachineSettings m;
  ASSERT_TRUE(m.WriteString("SMTPServer", "RootPath", root));
  kv::shared::DetachedProgramStarter starter;
  UseRelay(starter, std::string(KV_BIN_DIR) + "/RelaySrv");
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  runner_.DueCheck();
  ASSERT_TRUE(FollowRelay());
  EXPECT_EQ(backend_.Count("send"), 0);
  EXPECT_NE(History(a).log.find("SMTP Server Error: SMTP server not configured properly"), std::string::npos)
      << History(a).log;

  ASSERT_TRUE(m.WriteInt("SMTPServer", "NumberDNSNames", 1));
  clock_.now = At(2026, 3, 14, 10, 5);
  EXPECT_TRUE(runner_.RunNow(a));
  ASSERT_TRUE(FollowRelay());
  EXPECT_EQ(backend_.Count("send"), 0);
  const std::string log = History(a).log;
  EXPECT_EQ(log.rfind(std::string("ERROR:\r\n") + kv::shared::kRelayNotStartedText, 0), 0u) << log;
  EXPECT_NE(log.find("cannot open " + root + "RelaySrv.lock: Is a directory"), std::string::npos) << log;
  EXPECT_FALSE(runner_.busy());
}

// While the run waits for the relay, other due tasks queue behind it; Stop
// on it, or the close path, ends it at the next poll without a send, and
// the queue moves on (or is emptied when closing).
TEST_F(RelayRunTest, ARunWaitingForTheRelayQueuesOthersAndStops) {
  kv::shared::test::FakeStarter starter;
  starter.relaySilent = true;
  UseRelay(starter, StandIn());
  int waits = 0;
  runner_.onRelayWait = [&] { ++waits; };
  const int a = Add("a", At(2026, 3, 14, 9, 0));
  const int b = Add("b", At(2026, 3, 14, 9, 0));
  runner_.DueCheck();
  EXPECT_TRUE(runner_.WaitingForRelay());
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(runner_.busy());
  EXPECT_EQ(runner_.currentTask(), a);
  EXPECT_EQ(runner_.queue(), std::deque<int>{b});
  EXPECT_TRUE(runner_.IsBusyWith(a)) << "not to be edited or deleted meanwhile";
  runner_.PollRelayStart();
  EXPECT_TRUE(runner_.WaitingForRelay());

  runner_.StopTask(a, false);
  runner_.PollRelayStart();
  EXPECT_EQ(History(a).log.rfind("ERROR:\r\nStopped before the run started.\r\n", 0), 0u) << History(a).log;
  EXPECT_EQ(backend_.Count("send"), 0);
  // b is next, and waits for a relay of its own.
  EXPECT_EQ(runner_.currentTask(), b);
  EXPECT_TRUE(runner_.WaitingForRelay());
  EXPECT_EQ(waits, 2);

  EXPECT_TRUE(runner_.StopForExit()) << "the window waits for the end";
  runner_.PollRelayStart();
  EXPECT_FALSE(runner_.busy());
  EXPECT_FALSE(runner_.WaitingForRelay());
  EXPECT_EQ(backend_.Count("send"), 0);
  EXPECT_EQ(History(b).log.rfind("ERROR:\r\nStopped before the run started.\r\n", 0), 0u) << History(b).log;
  starter.Release();
}

}  // namespace
}  // namespace kv::sched
