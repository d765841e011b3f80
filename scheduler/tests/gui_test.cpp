// KvqSched itself under Xvfb: a task due now is sent to the recording SMTP
// sink by the timer, the row and the schedule file show the run, a second
// start ends at once, and Alt+X closes the window; a task added through the
// property sheet (project picked with the browse edit), hiding into the
// notification area and coming back, the About box; the sheet filled with
// Alt and the labels' letters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ctime>

#include "platform/sys/sys.h"
#include "scheduler/core/task_model.h"
#include "scheduler/tests/scheduled_mailing.h"
#include "scheduler/tests/support.h"
#include "shared/relay_starter.h"
#include "shared/sending_settings.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::sched {
namespace {

using namespace kv::xtest;

// The program, its output in `log`.
Program StartScheduler(const std::string& log) { return Program(KV_BIN_DIR "/KvqSched", {}, "", log); }

TEST(SchedulerProgram, RunsADueTaskThenExits) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::shared::test::SettingsSandbox sandbox;
  kv::test::PeerDir pdir;
  const std::string base = sandbox.dir();

  // The project: three recipients from a CSV file.
  const std::string project = test::WriteThreeRecipientProject(pdir);

  // The local relay's port is the sink's. The relay lies beside the
  // scheduler; the test holds its lock, so it counts as running and the
  // messages go straight to the sink.
  kv::sys::NamedMutex relayLock;
  ASSERT_TRUE(relayLock.TryLock(kv::shared::kRelayMutexName));
  ASSERT_NO_FATAL_FAILURE(test::SendLocalhostTo(sink.port(), base + "/logs"));

  // A daily task whose start passed a minute ago.
  ASSERT_NO_FATAL_FAILURE(test::ScheduleDailyTaskDueNow(project));
  const std::string path = DefaultSchedulePath();
  SystemClock clock;

  const std::string rows = base + "/rows.txt";
  setenv("LC_ALL", "C.UTF-8", 1);  // English month names in the list, as FormatListDate gives them here
  setenv("KVQSCHED_TIMER_MS", "300,300", 1);
  setenv("KVQSCHED_ROWS_FILE", rows.c_str(), 1);
  Program app = StartScheduler(base + "/first.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/first.log");

  // The timer starts the task; the project's messages reach the sink.
  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() >= 3; }, 60s)) << sink.Logs();
  EXPECT_EQ(sink.Messages().size(), 3u);
  EXPECT_NE(sink.Messages()[0].bytes.find("from the scheduler."), std::string::npos);

  // The row: Pending (cyclic), the last run, and the next run a day after it.
  std::string row;
  ASSERT_TRUE(WaitFor(
      [&] {
        row = ReadFile(rows);
        return row.find("\tPending\t") != std::string::npos;
      },
      30s))
      << row;
  std::vector<std::string> cols;
  std::stringstream ss(row.substr(0, row.find('\n')));
  for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
  ASSERT_EQ(cols.size(), 4u) << row;
  EXPECT_EQ(cols[0], "Weekly news");
  ScheduleDocument back;
  std::string reason;
  ASSERT_TRUE(back.Load(path, &reason)) << reason;
  TaskModel model(back, path, clock);
  model.LoadRows();
  TaskTimes t;
  ASSERT_TRUE(model.ReadTimes(1, &t));
  EXPECT_EQ(t.attempts, 1);
  EXPECT_EQ(cols[2], FormatListDate(t.lastStart));
  EXPECT_EQ(cols[3], FormatListDate(std::max(t.lastStart, t.lastFinish) + kDay));
  // The history holds the report.
  TaskHistory h;
  ASSERT_TRUE(model.ReadFields(1, nullptr, &h));
  EXPECT_EQ(h.log.rfind("Retry 1 of 1:\n", 0), 0u) << h.log;
  EXPECT_NE(h.log.find("Sent successfully:\t 3 e-mails"), std::string::npos) << h.log;
  EXPECT_TRUE(std::filesystem::exists(base + "/logs/Weekly_000001_results.csv"));

  // A second start hands over to the first one and ends at once.
  Program second = StartScheduler(base + "/second.log");
  EXPECT_EQ(second.Wait(15s), std::optional<int>(0)) << ReadFile(base + "/second.log");
  EXPECT_TRUE(app.Alive());

  // Alt+X (E&xit) closes the window; nothing is running, so it goes at once.
  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/first.log");
  EXPECT_EQ(sink.Messages().size(), 3u);
}

// A due task to "localhost" with no relay running: the scheduler starts the
// relay beside it and waits for it without blocking its window; the relay
// cannot take the lock of its home (a folder in place of the lock file stops
// root too), so the run ends unsent, its report holding the relay's reason,
// and the window still closes at once.
TEST(SchedulerProgram, ARelayThatCannotStartLeavesItsReasonInTheReport) {
  kv::shared::test::SettingsSandbox sandbox;
  kv::test::PeerDir pdir;
  const std::string base = sandbox.dir();
  const std::string project = test::WriteThreeRecipientProject(pdir);
  ASSERT_NO_FATAL_FAILURE(test::SendLocalhostTo(kv::test::FreePort(), base + "/logs"));
  const std::string home = base + "/relay/";
  std::filesystem::create_directories(home + "RelaySrv.lock");
  kv::shared::CMachineSettings machine;
  ASSERT_TRUE(machine.WriteString("SMTPServer", "RootPath", home));
  ASSERT_TRUE(machine.WriteInt("SMTPServer", "NumberDNSNames", 1));
  ASSERT_TRUE(machine.WriteString("SMTPServer", "DNSName0", "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(test::ScheduleDailyTaskDueNow(project));
  const std::string path = DefaultSchedulePath();

  setenv("KVQSCHED_TIMER_MS", "300,300", 1);
  Program app = StartScheduler(base + "/app.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");

  SystemClock clock;
  TaskHistory h;
  ASSERT_TRUE(WaitFor(
      [&] {
        ScheduleDocument doc;
        std::string reason;
        if (!doc.Load(path, &reason)) return false;
        TaskModel model(doc, path, clock);
        model.LoadRows();
        return model.ReadFields(1, nullptr, &h) && h.lastFinish > 0;
      },
      60s))
      << ReadFile(path);
  EXPECT_EQ(h.log.rfind("ERROR:", 0), 0u) << h.log;
  EXPECT_NE(h.log.find(kv::shared::kRelayNotStartedText), std::string::npos) << h.log;
  EXPECT_NE(h.log.find("cannot open " + home + "RelaySrv.lock: Is a directory"), std::string::npos) << h.log;
  EXPECT_FALSE(std::filesystem::exists(base + "/logs/Weekly_000001_results.csv")) << "nothing was sent";

  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/app.log");
}

// Answers Yes when the program asks whether to create a new schedule; the
// main window that then opens, empty when the question or the window did
// not come.
std::string AnswerYesToTheStartQuestion() {
  const std::string question = WaitWindow("^Schedule database file was not found$");
  if (question.empty()) return {};
  Keys(question, {"Return"});  // Yes
  return WaitWindow("^Korvo Mailer Scheduler$");
}

// A first start without a schedule: the question, Yes, an empty schedule;
// then a task added through the Add dialog with the keyboard.
TEST(SchedulerProgram, CreatesTheScheduleAndAddsATask) {
  kv::shared::test::SettingsSandbox sandbox;
  const std::string base = sandbox.dir();
  const std::string rows = base + "/rows.txt";
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("KVQSCHED_TIMER_MS", "60000,10000", 1);
  setenv("KVQSCHED_ROWS_FILE", rows.c_str(), 1);
  const std::string path = DefaultSchedulePath();
  Program app = StartScheduler(base + "/app.log");

  const std::string window = AnswerYesToTheStartQuestion();
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }));
  EXPECT_NE(ReadFile(path).find("<schedule maxid=\"0\""), std::string::npos) << ReadFile(path);

  // The form's start is the minute it opened in, and OK refuses a start in
  // the past: open it early in a minute so that OK comes within the same one.
  SystemClock clock;
  ASSERT_TRUE(WaitFor([&] { return clock.Now() - TruncateToMinute(clock.Now()) < 30; }, 40s));
  // Alt+A opens the form; the name has the focus, Tab leads to the project.
  Keys(window, {"alt+a"});
  const std::string form = WaitWindow("^Add new task\\.\\.\\.$");
  ASSERT_FALSE(form.empty());
  Type(form, "News & more");
  SendKeys({"Tab"});
  TypeText("/srv/mail/News.kvq");
  SendKeys({"Return"});  // OK: the start is the current minute

  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("News &amp; more") != std::string::npos ||
                                   ReadFile(path).find("News & more") != std::string::npos; },
                      20s))
      << ReadFile(path);
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.Load(path, &reason)) << reason;
  TaskModel model(doc, path, clock);
  model.LoadRows();
  TaskFields f;
  ASSERT_TRUE(model.ReadFields(1, &f, nullptr));
  EXPECT_EQ(f.name, "News & more");
  EXPECT_EQ(f.projectFile, "/srv/mail/News.kvq");
  EXPECT_FALSE(f.cyclic);
  EXPECT_LE(std::abs(f.start - TruncateToMinute(clock.Now())), 60);
  std::string row;
  ASSERT_TRUE(WaitFor([&] { return (row = ReadFile(rows)).find("News & more\t") == 0; })) << row;
  EXPECT_EQ(row, "News & more\tStopped\tNone\t" + FormatListDate(f.start) + "\n");

  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/app.log");
}

// A schedule file that was cut off, beside the ".bak" of the last good
// schedule: the question, Yes, an empty schedule; the cut file is kept
// under a name of its own and the ".bak" still holds the three tasks.
TEST(SchedulerProgram, ReplacesACutScheduleAndKeepsItsBackup) {
  kv::shared::test::SettingsSandbox sandbox;
  const std::string base = sandbox.dir();
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("KVQSCHED_TIMER_MS", "60000,10000", 1);
  const std::string path = DefaultSchedulePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string good =
      "<?xml version=\"1.0\"?>\n<schedule maxid=\"3\"><task taskid=\"1\"><name><![CDATA[a]]></name></task>"
      "<task taskid=\"2\"><name><![CDATA[b]]></name></task><task taskid=\"3\"><name><![CDATA[c]]></name></task>"
      "</schedule>";
  const std::string cut = good.substr(0, 90);
  std::ofstream(path, std::ios::binary) << cut;
  std::ofstream(path + ".bak", std::ios::binary) << good;
  Program app = StartScheduler(base + "/app.log");

  const std::string window = AnswerYesToTheStartQuestion();
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("<schedule maxid=\"0\"") != std::string::npos; }))
      << ReadFile(path);
  EXPECT_EQ(ReadFile(path + ".bad"), cut);
  EXPECT_EQ(ReadFile(path + ".bak"), good);

  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/app.log");
  EXPECT_EQ(ReadFile(path + ".bak"), good);
}

// A notification area for the test's display (trayer), when installed.
class Tray {
 public:
  Tray() {
    if (access(kTrayer, X_OK) != 0) return;
    trayer_ = Program(kTrayer, {"--edge", "top", "--align", "left", "--widthtype", "request", "--height", "24"}, "",
                      "/dev/null");
    // Its panel window appears once it has claimed the tray.
    WaitFor([&] { return !Panel().empty(); }, 30s);
  }
  ~Tray() { trayer_.Stop(); }
  bool running() const { return trayer_.started() && !Panel().empty(); }
  // The panel that holds the icons (the last window of its class).
  std::string Panel() const {
    const auto windows = Lines(Xdo({"search", "--class", "trayer"}));
    return windows.empty() ? std::string() : windows.back();
  }
  int PanelWidth() const {
    const std::string g = Xdo({"getwindowgeometry", "--shell", Panel()});
    const size_t at = g.find("WIDTH=");
    return at == std::string::npos ? 0 : atoi(g.c_str() + at + 6);
  }

 private:
  static constexpr const char* kTrayer = "/usr/bin/trayer";
  Program trayer_;
};

// The Add sheet with real keys: the name, the project picked through the
// browse edit's file dialog (Alt+Enter), the start a minute ahead, cyclic
// every hour; then Hide and back through the notification-area icon.
TEST(SchedulerProgram, AddsATaskThroughTheSheetHidesAndComesBack) {
  kv::shared::test::SettingsSandbox sandbox;
  const std::string base = sandbox.dir();
  const std::string path = DefaultSchedulePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << kNewScheduleText;
  const std::string project = base + "/projects/Letters.kvq";
  std::filesystem::create_directories(base + "/projects");
  std::ofstream(project) << "<kvproject/>\n";
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("KVQSCHED_TIMER_MS", "60000,10000", 1);

  Tray tray;
  Program app = StartScheduler(base + "/app.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");

  // The About box opens from its button and closes with Enter.
  Keys(window, {"alt+b"});
  const std::string about = WaitWindow("^About Korvo Scheduler\\.\\.\\.$");
  ASSERT_FALSE(about.empty());
  Keys(about, {"Return"});
  EXPECT_TRUE(WaitGone("^About Korvo Scheduler\\.\\.\\.$"));

  // The minute field of the time picker wraps from 59 to 00: keep clear of it.
  SystemClock clock;
  ASSERT_TRUE(WaitFor([&] { return ToCivil(clock.Now()).minute != 59; }, 70s));
  const SchedTime before = TruncateToMinute(clock.Now());
  Keys(window, {"alt+a"});
  const std::string form = WaitWindow("^Add new task\\.\\.\\.$");
  ASSERT_FALSE(form.empty());
  const SchedTime after = TruncateToMinute(clock.Now());
  Type(form, "Monthly letters");
  SendKeys({"Tab"});
  SendKeys({"alt+Return"});  // the browse edit's file dialog
  const std::string open = WaitWindow("^Open$");
  ASSERT_FALSE(open.empty());
  Keys(open, {"ctrl+l"});
  TypeText(project);
  SendKeys({"Return"});
  // The dialog's window is destroyed only once its modal loop has ended and
  // the sheet takes keys again (until then they would be dropped).
  ASSERT_TRUE(WaitDestroyed("^Open$", 30s));

  // Back in the project field: "...", the date, the time (hours selected);
  // the minutes one up; Cyclic mode; days, hours = 1; OK.
  Keys(form, {"Tab", "Tab", "Tab", "Right", "Up", "Tab", "space", "Tab", "Tab"});
  TypeText("1");
  SendKeys({"Return"});

  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("Monthly letters") != std::string::npos; }))
      << ReadFile(path);
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.Load(path, &reason)) << reason;
  TaskModel model(doc, path, clock);
  model.LoadRows();
  TaskFields f;
  ASSERT_TRUE(model.ReadFields(1, &f, nullptr));
  EXPECT_EQ(f.name, "Monthly letters");
  EXPECT_EQ(f.projectFile, project);
  EXPECT_TRUE(f.start == before + kMinute || f.start == after + kMinute) << FormatIso(f.start);
  EXPECT_TRUE(f.cyclic);
  EXPECT_EQ(f.period, kHour);

  // Hide: into the notification area when there is one, else minimised;
  // either way the window can be brought back.
  Keys(window, {"alt+h"});
  if (tray.running()) {
    ASSERT_TRUE(WaitGone("^Korvo Mailer Scheduler$"));
    ASSERT_TRUE(WaitFor([&] { return tray.PanelWidth() >= 16; })) << "no icon in the notification area";
    const int width = tray.PanelWidth();
    Xdo({"mousemove", "--window", tray.Panel(), std::to_string(width - 8), "12"});
    Xdo({"click", "1"});
    ASSERT_TRUE(WaitFor([] { return Visible("^Korvo Mailer Scheduler$"); }));
    // The icon goes once the window is back.
    EXPECT_TRUE(WaitFor([&] { return tray.PanelWidth() < width; }));
  } else {
    EXPECT_TRUE(WaitFor([] { return !Xdo({"search", "--name", "^Korvo Mailer Scheduler$"}).empty(); }));
    Xdo({"windowactivate", window});
    EXPECT_TRUE(WaitFor([] { return Visible("^Korvo Mailer Scheduler$"); }));
  }

  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/app.log");
}

// The Add sheet filled with Alt and the labels' letters only: Alt+P to the
// project, Alt+T back to the name, Alt+I to the time (its minutes one up),
// and Enter in the time picker presses OK.
TEST(SchedulerProgram, FillsTheTaskSheetWithAltLetters) {
  kv::shared::test::SettingsSandbox sandbox;
  const std::string base = sandbox.dir();
  const std::string path = DefaultSchedulePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << kNewScheduleText;
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("KVQSCHED_TIMER_MS", "60000,10000", 1);

  Program app = StartScheduler(base + "/app.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");

  // Task options with no task: the box is wide enough for its caption
  // (a box as narrow as "Select a task" cut it to "Tas...ns").
  Keys(window, {"alt+o"});
  const std::string box = WaitWindow("^Task options$");
  ASSERT_FALSE(box.empty());
  EXPECT_GE(Geometry(box).first, 200);
  Keys(box, {"Return"});
  ASSERT_TRUE(WaitGone("^Task options$"));

  // The minute field of the time picker wraps from 59 to 00: keep clear of it.
  SystemClock clock;
  ASSERT_TRUE(WaitFor([&] { return ToCivil(clock.Now()).minute != 59; }, 70s));
  const SchedTime before = TruncateToMinute(clock.Now());
  Keys(window, {"alt+a"});
  const std::string form = WaitWindow("^Add new task\\.\\.\\.$");
  ASSERT_FALSE(form.empty());
  const SchedTime after = TruncateToMinute(clock.Now());
  Keys(form, {"alt+p"});
  TypeText("/srv/mail/Keys.kvq");
  SendKeys({"alt+t"});
  TypeText("By letters");
  SendKeys({"alt+i", "Right", "Up"});
  SendKeys({"Return"});

  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("By letters") != std::string::npos; }))
      << ReadFile(path);
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.Load(path, &reason)) << reason;
  TaskModel model(doc, path, clock);
  model.LoadRows();
  TaskFields f;
  ASSERT_TRUE(model.ReadFields(1, &f, nullptr));
  EXPECT_EQ(f.name, "By letters");
  EXPECT_EQ(f.projectFile, "/srv/mail/Keys.kvq");
  EXPECT_TRUE(f.start == before + kMinute || f.start == after + kMinute) << FormatIso(f.start);
  EXPECT_FALSE(f.cyclic);

  Keys(window, {"alt+x"});
  EXPECT_EQ(app.Wait(30s), std::optional<int>(0)) << ReadFile(base + "/app.log");
}

}  // namespace
}  // namespace kv::sched
