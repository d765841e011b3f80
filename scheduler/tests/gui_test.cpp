// KvqSched itself under Xvfb: a task due now is sent to the recording SMTP
// sink by the timer, the row and the schedule file show the run, a second
// start ends at once, and Alt+X closes the window; a task added through the
// property sheet (project picked with the browse edit), hiding into the
// notification area and coming back, the About box.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <ctime>

#include "platform/sys/sys.h"
#include "scheduler/core/task_model.h"
#include "scheduler/tests/support.h"
#include "shared/sending_settings.h"
#include "tests/peers/peer.h"

using namespace std::chrono_literals;

namespace kv::sched {
namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kv::test::RunProgram(argv, "", std::chrono::seconds(30)).out;
}

std::string WaitWindow(const std::string& regex, std::chrono::milliseconds timeout = 30s) {
  std::string id;
  WaitFor(
      [&] {
        const std::string out = Xdo({"search", "--onlyvisible", "--name", regex});
        id = out.substr(0, out.find('\n'));
        return !id.empty();
      },
      timeout);
  return id;
}

// The exit status of `pid` once it ends within `timeout`; -1 otherwise.
int WaitExit(int pid, std::chrono::milliseconds timeout) {
  int status = 0;
  int result = -1;
  WaitFor(
      [&] {
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}

class Program {
 public:
  // Our own child (so its exit status can be waited for), output to `log`.
  explicit Program(const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(KV_BIN_DIR "/KvqSched", "KvqSched", static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && !exited_ && kill(pid_, 0) == 0; }
  int Wait(std::chrono::milliseconds timeout) {
    const int r = WaitExit(pid_, timeout);
    exited_ = r >= 0;
    return r;
  }

 private:
  int pid_ = -1;
  bool exited_ = false;
};

TEST(SchedulerProgram, RunsADueTaskThenExits) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::shared::test::SettingsSandbox sandbox;
  kv::test::PeerDir pdir;
  const std::string base = sandbox.dir();

  // The project: three recipients from a CSV file.
  std::ofstream(pdir.File("r.csv")) << "Email,Name\r\na@example.test,A\r\nb@example.test,B\r\nc@example.test,C\r\n";
  std::ofstream(pdir.File("Weekly.kvq"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
         "<project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
         "<database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\"><connection_string>"
      << pdir.File("r.csv")
      << "</connection_string><source_string></source_string></database>\n"
         "<header request_return_receipt=\"0\"><sender_name>Shop</sender_name>"
         "<sender_email>shop@example.test</sender_email><receipt_name>&lt;%[Name]%&gt;</receipt_name>"
         "<receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name><reply_to_email></reply_to_email>"
         "<subject>Weekly</subject><filter></filter><charset encode_headers=\"1\">utf-8</charset>"
         "<script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>"
         "</header>\n<plain_text>Hello &lt;%[Name]%&gt;, from the scheduler.</plain_text><html_text></html_text>\n"
         "</kvproject>\n";

  // The local relay's port is the sink's; no relay is installed, so the
  // messages go straight there.
  kv::shared::SharedSettings settings;
  ASSERT_TRUE(settings.WriteText(kv::shared::setting::HostName, "localhost"));
  ASSERT_TRUE(settings.WriteNumber(kv::shared::setting::ListenPort, static_cast<DWORD>(sink.port())));
  ASSERT_TRUE(settings.WriteText(kv::shared::setting::LogDir, base + "/logs"));

  // A daily task whose start passed a minute ago.
  const std::string path = DefaultSchedulePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  SystemClock clock;
  {
    ScheduleDocument doc;
    std::string reason;
    ASSERT_TRUE(doc.LoadXml(kNewScheduleText, &reason));
    TaskModel model(doc, path, clock);
    ASSERT_TRUE(model.AddTask({"Weekly news", pdir.File("Weekly.kvq"), clock.Now() - 60, true, kDay}));
    ASSERT_TRUE(model.Save());
  }

  const std::string rows = base + "/rows.txt";
  setenv("LC_ALL", "C.UTF-8", 1);  // English month names in the list, as FormatListDate gives them here
  setenv("KVQSCHED_TIMER_MS", "300,300", 1);
  setenv("KVQSCHED_ROWS_FILE", rows.c_str(), 1);
  Program app(base + "/first.log");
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
  Program second(base + "/second.log");
  EXPECT_EQ(second.Wait(15s), 0) << ReadFile(base + "/second.log");
  EXPECT_TRUE(app.Alive());

  // Alt+X (E&xit) closes the window; nothing is running, so it goes at once.
  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+x"});
  EXPECT_EQ(app.Wait(30s), 0) << ReadFile(base + "/first.log");
  EXPECT_EQ(sink.Messages().size(), 3u);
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
  Program app(base + "/app.log");

  const std::string question = WaitWindow("^Schedule database file was not found$");
  ASSERT_FALSE(question.empty()) << ReadFile(base + "/app.log");
  Xdo({"windowfocus", "--sync", question});
  Xdo({"key", "--delay", "80", "Return"});  // Yes
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path); }, 10s));
  EXPECT_NE(ReadFile(path).find("<schedule maxid=\"0\""), std::string::npos) << ReadFile(path);

  // Alt+A opens the form; the name has the focus, Tab leads to the project.
  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+a"});
  const std::string form = WaitWindow("^Add new task\\.\\.\\.$");
  ASSERT_FALSE(form.empty());
  Xdo({"windowfocus", "--sync", form});
  Xdo({"type", "--delay", "40", "News & more"});
  Xdo({"key", "--delay", "80", "Tab"});
  Xdo({"type", "--delay", "40", "/srv/mail/News.kvq"});
  Xdo({"key", "--delay", "80", "Return"});  // OK: the start is the current minute

  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("News &amp; more") != std::string::npos ||
                                   ReadFile(path).find("News & more") != std::string::npos; },
                      20s))
      << ReadFile(path);
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.Load(path, &reason)) << reason;
  SystemClock clock;
  TaskModel model(doc, path, clock);
  model.LoadRows();
  TaskFields f;
  ASSERT_TRUE(model.ReadFields(1, &f, nullptr));
  EXPECT_EQ(f.name, "News & more");
  EXPECT_EQ(f.projectFile, "/srv/mail/News.kvq");
  EXPECT_FALSE(f.cyclic);
  EXPECT_LE(std::abs(f.start - TruncateToMinute(clock.Now())), 60);
  std::string row;
  ASSERT_TRUE(WaitFor([&] { return (row = ReadFile(rows)).find("News & more\t") == 0; }, 10s)) << row;
  EXPECT_EQ(row, "News & more\tStopped\tNone\t" + FormatListDate(f.start) + "\n");

  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+x"});
  EXPECT_EQ(app.Wait(30s), 0) << ReadFile(base + "/app.log");
}

// A notification area for the test's display (trayer), when installed.
class Tray {
 public:
  Tray() {
    if (access(kTrayer, X_OK) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open("/dev/null", O_WRONLY);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(kTrayer, "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "24",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Its panel window appears once it has claimed the tray.
    WaitFor([&] { return !Panel().empty(); }, 30s);
  }
  ~Tray() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && !Panel().empty(); }
  // The panel that holds the icons (the last window of its class).
  std::string Panel() const {
    const std::string out = Xdo({"search", "--class", "trayer"});
    std::string last;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);)
      if (!line.empty()) last = line;
    return last;
  }
  int PanelWidth() const {
    const std::string g = Xdo({"getwindowgeometry", "--shell", Panel()});
    const size_t at = g.find("WIDTH=");
    return at == std::string::npos ? 0 : atoi(g.c_str() + at + 6);
  }

 private:
  static constexpr const char* kTrayer = "/usr/bin/trayer";
  pid_t pid_ = -1;
};

bool Visible(const std::string& regex) { return !Xdo({"search", "--onlyvisible", "--name", regex}).empty(); }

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
  unsetenv("KVQSCHED_ROWS_FILE");

  Tray tray;
  Program app(base + "/app.log");
  const std::string window = WaitWindow("^Korvo Mailer Scheduler$");
  ASSERT_FALSE(window.empty()) << ReadFile(base + "/app.log");

  // The About box opens from its button and closes with Enter.
  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+b"});
  const std::string about = WaitWindow("^About Korvo Scheduler\\.\\.\\.$");
  ASSERT_FALSE(about.empty());
  Xdo({"windowfocus", "--sync", about});
  Xdo({"key", "--delay", "80", "Return"});
  EXPECT_TRUE(WaitFor([] { return !Visible("^About Korvo Scheduler\\.\\.\\.$"); }, 20s));

  // The minute field of the time picker wraps from 59 to 00: keep clear of it.
  SystemClock clock;
  ASSERT_TRUE(WaitFor([&] { return ToCivil(clock.Now()).minute != 59; }, 70s));
  const SchedTime before = TruncateToMinute(clock.Now());
  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+a"});
  const std::string form = WaitWindow("^Add new task\\.\\.\\.$");
  ASSERT_FALSE(form.empty());
  const SchedTime after = TruncateToMinute(clock.Now());
  Xdo({"windowfocus", "--sync", form});
  Xdo({"type", "--delay", "40", "Monthly letters"});
  Xdo({"key", "--delay", "80", "Tab"});
  Xdo({"key", "--delay", "80", "alt+Return"});  // the browse edit's file dialog
  const std::string open = WaitWindow("^Open$");
  ASSERT_FALSE(open.empty());
  Xdo({"windowfocus", "--sync", open});
  Xdo({"key", "--delay", "150", "ctrl+l"});
  Xdo({"type", "--delay", "40", project});
  Xdo({"key", "--delay", "150", "Return"});
  // The dialog's window is destroyed only once its modal loop has ended and
  // the sheet takes keys again (until then they would be dropped).
  ASSERT_TRUE(WaitFor([] { return Xdo({"search", "--name", "^Open$"}).empty(); }, 30s));

  // Back in the project field: "...", the date, the time (hours selected);
  // the minutes one up; Cyclic mode; days, hours = 1; OK.
  Xdo({"windowfocus", "--sync", form});
  Xdo({"key", "--delay", "150", "Tab", "Tab", "Tab", "Right", "Up", "Tab", "space", "Tab", "Tab"});
  Xdo({"type", "--delay", "40", "1"});
  Xdo({"key", "--delay", "150", "Return"});

  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("Monthly letters") != std::string::npos; }, 20s))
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
  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+h"});
  if (tray.running()) {
    ASSERT_TRUE(WaitFor([] { return !Visible("^Korvo Mailer Scheduler$"); }, 20s));
    ASSERT_TRUE(WaitFor([&] { return tray.PanelWidth() >= 16; }, 20s)) << "no icon in the notification area";
    const int width = tray.PanelWidth();
    Xdo({"mousemove", "--window", tray.Panel(), std::to_string(width - 8), "12"});
    Xdo({"click", "1"});
    ASSERT_TRUE(WaitFor([] { return Visible("^Korvo Mailer Scheduler$"); }, 20s));
    // The icon goes once the window is back.
    EXPECT_TRUE(WaitFor([&] { return tray.PanelWidth() < width; }, 20s));
  } else {
    EXPECT_TRUE(WaitFor([] { return !Xdo({"search", "--name", "^Korvo Mailer Scheduler$"}).empty(); }, 20s));
    Xdo({"windowactivate", window});
    EXPECT_TRUE(WaitFor([] { return Visible("^Korvo Mailer Scheduler$"); }, 20s));
  }

  Xdo({"windowfocus", "--sync", window});
  Xdo({"key", "--delay", "80", "alt+x"});
  EXPECT_EQ(app.Wait(30s), 0) << ReadFile(base + "/app.log");
}

}  // namespace
}  // namespace kv::sched
