#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(shown, std::vector<std::string>{"Couldn't launch SMTP server configuration utility."});
  EXPECT_EQ(backend_.Count("send"), 0);
  EXPECT_EQ(History(a).log.rfind("ERROR:\r\n\r\n", 0), 0u) << History(a).log;
  EXPECT_EQ(St(a), TaskStatus::Stopped);
}

}  // namespace
}  // namespace kv::sched
