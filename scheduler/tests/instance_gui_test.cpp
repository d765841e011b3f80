// One KvqSched per schedule file under Xvfb: a scheduler started from another
// session (another runtime folder, so the single-instance hand-over does not
// find the first) on the same schedule file says so and ends without
// touching the file; the due mailing goes out once and the file keeps the
// first scheduler's record of the run; once the first has ended, a start
// from the other session runs (the lock went with its holder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/sys/sys.h"
#include "scheduler/core/startup.h"
#include "scheduler/core/task_model.h"
#include "scheduler/tests/scheduled_mailing.h"
#include "shared/sending_settings.h"
#include "shared/tests/support/settings_sandbox.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::sched {
namespace {

using namespace kv::xtest;

// The program started with `runtimeDir` as its session's runtime folder.
Program StartInSession(const std::string& runtimeDir, const std::string& log) {
  const std::string keep = getenv("KORVO_RUNTIME_DIR") ? getenv("KORVO_RUNTIME_DIR") : "";
  setenv("KORVO_RUNTIME_DIR", runtimeDir.c_str(), 1);
  Program app(KV_BIN_DIR "/KvqSched", {}, "", log);
  setenv("KORVO_RUNTIME_DIR", keep.c_str(), 1);
  return app;
}

TEST(SchedulerInstances, ASecondSchedulerOnTheScheduleFileEnds) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::shared::test::SettingsSandbox sandbox;
  kv::test::PeerDir pdir;
  const std::string base = sandbox.dir();
  const std::string project = test::WriteThreeRecipientProject(pdir);
  const std::string firstSession = sandbox.runtimeDir();
  const std::string otherSession = base + "/other-run";
  std::filesystem::create_directories(otherSession);
  chmod(otherSession.c_str(), 0700);

  // Sends to "localhost" go straight to the sink: the test holds the relay's
  // lock in both sessions, so the relay counts as running in each.
  kv::sys::NamedMutex relayLock, otherRelayLock;
  ASSERT_TRUE(relayLock.TryLock(kv::shared::kRelayMutexName));
  setenv("KORVO_RUNTIME_DIR", otherSession.c_str(), 1);
  ASSERT_TRUE(otherRelayLock.TryLock(kv::shared::kRelayMutexName));
  setenv("KORVO_RUNTIME_DIR", firstSession.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(test::SendLocalhostTo(sink.port(), base + "/logs"));

  // A daily task whose start passed a minute ago: due at the first check.
  ASSERT_NO_FATAL_FAILURE(test::ScheduleDailyTaskDueNow(project));
  const std::string path = DefaultSchedulePath();
  SystemClock clock;
  const std::string rows = base + "/rows.txt";
  setenv("LC_ALL", "C.UTF-8", 1);
  // The first check a few seconds after the window opens: the second
  // scheduler starts while the task is still due.
  setenv("KVQSCHED_TIMER_MS", "4000,300", 1);
  setenv("KVQSCHED_ROWS_FILE", rows.c_str(), 1);

  Program first = StartInSession(firstSession, base + "/first.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/first.log");

  // The second, from the other session: a message, then it ends.
  Program second = StartInSession(otherSession, base + "/second.log");
  const std::string box = WaitWindow("^" + std::string(kScheduleInUseCaption) + "$");
  EXPECT_FALSE(box.empty()) << ReadFile(base + "/second.log");
  if (!box.empty()) Keys(box, {"Return"});
  const std::optional<int> code = second.Wait(box.empty() ? 1s : 30s);
  EXPECT_TRUE(code.has_value() && *code != 0) << "the second scheduler still runs";
  EXPECT_NE(ReadFile(base + "/second.log").find(ScheduleInUseText(path)), std::string::npos)
      << ReadFile(base + "/second.log");

  // The first sends the mailing once and records the run in the file.
  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() >= 3; }, 60s)) << sink.Logs();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(rows).find("\tPending\t") != std::string::npos; }, 30s))
      << ReadFile(rows);
  ScheduleDocument back;
  std::string reason;
  ASSERT_TRUE(back.Load(path, &reason)) << reason;
  TaskModel model(back, path, clock);
  model.LoadRows();
  TaskTimes t;
  ASSERT_TRUE(model.ReadTimes(1, &t));
  EXPECT_EQ(t.attempts, 1);
  EXPECT_GE(t.lastFinish, t.lastStart);
  TaskHistory h;
  ASSERT_TRUE(model.ReadFields(1, nullptr, &h));
  EXPECT_NE(h.log.find("Sent successfully:\t 3 e-mails"), std::string::npos) << h.log;

  // Closed; a start from the other session now runs (and has nothing due).
  second.Stop();
  Keys(window, {"alt+x"});
  ASSERT_EQ(first.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/first.log");
  Program third = StartInSession(otherSession, base + "/third.log");
  const std::string again = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(again.empty()) << ReadFile(base + "/third.log");
  Keys(again, {"alt+x"});
  EXPECT_EQ(third.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/third.log");
  EXPECT_EQ(sink.Messages().size(), 3u) << "the mailing went out more than once";
}

}  // namespace
}  // namespace kv::sched
