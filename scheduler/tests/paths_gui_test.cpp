// KvqSched's task commands as a user gives them, under Xvfb with real X
// input: the list's context menu (Run, Disable, Stop), Task options with its
// History page, Delete with its question, and closing the window while a
// task runs. The outcome is read where it lands: the schedule file, the
// recording SMTP sink, the program's exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/sys/sys.h"
#include "relay/config/tests/silent_server.h"
#include "scheduler/core/task_model.h"
#include "scheduler/tests/support.h"
#include "shared/sending_settings.h"
#include "tests/peers/peer.h"
#include "tests/xsession/x_session.h"

namespace kv::sched {
namespace {

using namespace kv::xtest;

// A project that sends one message per row of its CSV file.
void WriteProject(const kv::test::PeerDir& dir, const std::string& name, int recipients) {
  std::ofstream csv(dir.File(name + ".csv"));
  csv << "Email,Name\r\n";
  for (int i = 0; i < recipients; ++i) csv << "r" << i << "@example.test,R" << i << "\r\n";
  csv.close();
  std::ofstream(dir.File(name + ".kvq"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
         "<project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
         "<database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\"><connection_string>"
      << dir.File(name + ".csv")
      << "</connection_string><source_string></source_string></database>\n"
         "<header request_return_receipt=\"0\"><sender_name>Shop</sender_name>"
         "<sender_email>shop@example.test</sender_email><receipt_name>&lt;%[Name]%&gt;</receipt_name>"
         "<receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name><reply_to_email></reply_to_email>"
         "<subject>"
      << name
      << "</subject><filter></filter><charset encode_headers=\"1\">utf-8</charset>"
         "<script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>"
         "</header>\n<plain_text>Hello &lt;%[Name]%&gt;.</plain_text><html_text></html_text>\n"
         "</kvproject>\n";
}

// The schedule file's tasks, as the program left them.
struct Saved {
  std::vector<std::string> names;
  std::map<std::string, TaskStatus> resting;
  std::map<std::string, TaskHistory> history;
  std::map<std::string, TaskFields> fields;
};
Saved ReadSchedule(const std::string& path) {
  Saved out;
  ScheduleDocument doc;
  std::string reason;
  if (!doc.Load(path, &reason)) return out;
  SystemClock clock;
  TaskModel model(doc, path, clock);
  model.LoadRows();
  for (const auto& row : model.rows()) {
    TaskFields f;
    TaskHistory h;
    model.ReadFields(row.id, &f, &h);
    out.names.push_back(f.name);
    out.resting[f.name] = model.RestingStatus(row.id);
    out.history[f.name] = h;
    out.fields[f.name] = f;
  }
  return out;
}

class SchedulerPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = sandbox_.dir();
    path_ = DefaultSchedulePath();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    setenv("LC_ALL", "C.UTF-8", 1);
    // The due check never starts a task by itself here.
    setenv("KVQSCHED_TIMER_MS", "600000,600000", 1);
    rows_ = base_ + "/rows.txt";
    setenv("KVQSCHED_ROWS_FILE", rows_.c_str(), 1);
    // The relay counts as running (the test holds its lock): sends to
    // "localhost" go straight to the test's server on the relay's port.
    ASSERT_TRUE(relayLock_.TryLock(kv::shared::kRelayMutexName));
  }

  // Tasks in the schedule file, each starting in a year (not due).
  void Schedule(const std::vector<std::pair<std::string, std::string>>& tasks) {
    ScheduleDocument doc;
    std::string reason;
    ASSERT_TRUE(doc.LoadXml(kNewScheduleText, &reason));
    SystemClock clock;
    TaskModel model(doc, path_, clock);
    for (const auto& [name, project] : tasks)
      ASSERT_TRUE(model.AddTask({name, project, TruncateToMinute(clock.Now()) + 365 * kDay, false, 0}));
    ASSERT_TRUE(model.Save());
  }
  void SendTo(int port) {
    kv::shared::SharedSettings settings;
    ASSERT_TRUE(settings.WriteText(kv::shared::setting::HostName, "localhost"));
    ASSERT_TRUE(settings.WriteNumber(kv::shared::setting::ListenPort, static_cast<DWORD>(port)));
    ASSERT_TRUE(settings.WriteText(kv::shared::setting::LogDir, base_ + "/logs"));
  }

  void Open() {
    app_ = Program(KV_BIN_DIR "/KvqSched", {}, "", base_ + "/app.log");
    window_ = WaitWindow("^Korvo Mailer Scheduler$");
    ASSERT_FALSE(window_.empty()) << ReadFile(base_ + "/app.log");
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(rows_).empty(); }));
  }
  // The list's row `n` (from 0), as the rows file shows it.
  std::string Row(size_t n) {
    const auto lines = Lines(ReadFile(rows_));
    return n < lines.size() ? lines[n] : std::string();
  }
  bool WaitRow(size_t n, const std::string& part, std::chrono::milliseconds timeout = kWindowTimeout) {
    return WaitFor([&] { return Row(n).find(part) != std::string::npos; }, timeout);
  }
  // A click on row `n`'s name; `button` 3 opens its context menu.
  void ClickRow(size_t n, int button = 1) {
    Activate(window_);
    Xdo({"mousemove", "--window", window_, "60", std::to_string(kFirstRowY + static_cast<int>(n) * kRowHeight)});
    Xdo({"click", std::to_string(button)});
  }
  // The context menu of row `n`, then the command of its mnemonic.
  void MenuCommand(size_t n, const std::string& key) {
    ClickRow(n);
    ClickRow(n, 3);
    ASSERT_FALSE(WaitMenu().empty()) << ScreenForFailure("sched_menu");
    SendKeys({key});
  }

  // Where the list's rows are: under the column header, inside the frame's
  // margin.
  static constexpr int kFirstRowY = 50;
  static constexpr int kRowHeight = 26;

  kv::shared::test::SettingsSandbox sandbox_;
  kv::sys::NamedMutex relayLock_;
  std::string base_, path_, rows_, window_;
  Program app_;
};

// Run and Disable from the context menu, the report on the History page of
// Task options, a rename there, then Delete.
TEST_F(SchedulerPaths, ContextMenuRunDisableOptionsAndDelete) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::PeerDir pdir;
  WriteProject(pdir, "Weekly", 2);
  SendTo(sink.port());
  Schedule({{"Weekly news", pdir.File("Weekly.kvq")}, {"Old letters", pdir.File("Weekly.kvq")}});
  Open();
  ASSERT_EQ(Row(0).rfind("Weekly news\tStopped\tNone\t", 0), 0u) << Row(0);

  // Run: the project's two messages reach the sink; the history has the run.
  MenuCommand(0, "r");
  ASSERT_TRUE(WaitFor([&] { return sink.Messages().size() >= 2; }, 60s))
      << sink.Logs() << ScreenForFailure("sched_run");
  ASSERT_TRUE(WaitFor([&] { return ReadSchedule(path_).history["Weekly news"].attempts == 1; }, 30s));
  EXPECT_EQ(sink.Messages().size(), 2u);
  EXPECT_NE(ReadSchedule(path_).history["Weekly news"].log.find("Sent successfully:\t 2 e-mails"), std::string::npos)
      << ReadSchedule(path_).history["Weekly news"].log;

  // Disable: kept in the file, shown in the row; again: enabled.
  ASSERT_TRUE(WaitRow(0, "\tStopped\t", 30s)) << Row(0);
  MenuCommand(0, "d");
  ASSERT_TRUE(WaitRow(0, "\tDisabled\t")) << Row(0) << ScreenForFailure("sched_disable");
  EXPECT_EQ(ReadSchedule(path_).resting["Weekly news"], TaskStatus::Disabled);
  MenuCommand(0, "d");
  ASSERT_TRUE(WaitRow(0, "\tStopped\t")) << Row(0);
  EXPECT_NE(ReadSchedule(path_).resting["Weekly news"], TaskStatus::Disabled);

  // Task options: the History page shows the report (copied from its
  // Results field); a new name on the Properties page is saved with OK.
  ClickRow(0);
  Keys(window_, {"alt+o"});
  const std::string sheet = WaitWindow("^Task options$");
  ASSERT_FALSE(sheet.empty()) << ScreenForFailure("sched_options");
  Keys(sheet, {"ctrl+a"});
  TypeText("Weekly letters");
  Keys(sheet, {"ctrl+Next", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "ctrl+a", "ctrl+c"});
  EXPECT_TRUE(WaitFor([] { return Clipboard().find("Sent successfully:") != std::string::npos; }))
      << Clipboard() << ScreenForFailure("sched_history");
  Keys(sheet, {"Return"});
  ASSERT_TRUE(WaitDestroyed("^Task options$"));
  ASSERT_TRUE(WaitFor([&] { return ReadSchedule(path_).fields.count("Weekly letters") == 1; }))
      << ReadFile(path_);
  EXPECT_EQ(ReadSchedule(path_).history["Weekly letters"].attempts, 1);

  // Delete the second task: the question, Yes; the file keeps the first.
  ClickRow(1);
  Keys(window_, {"alt+d"});
  const std::string confirm = WaitWindow("^Confirm$");
  ASSERT_FALSE(confirm.empty()) << ScreenForFailure("sched_delete");
  Keys(confirm, {"alt+y"});
  ASSERT_TRUE(WaitFor([&] { return ReadSchedule(path_).names == std::vector<std::string>{"Weekly letters"}; }))
      << ReadFile(path_);
  EXPECT_TRUE(WaitFor([&] { return Lines(ReadFile(rows_)).size() == 1; })) << ReadFile(rows_);

  Keys(window_, {"alt+x"});
  EXPECT_EQ(app_.Wait(30s), std::optional<int>(0)) << ReadFile(base_ + "/app.log");
}

// A task whose server never answers runs until it is stopped: Stop from the
// context menu ends the run; Run again, then closing the window asks, stops
// the run and exits, the run's end written to the file.
TEST_F(SchedulerPaths, StopAndCloseWhileATaskRuns) {
  kv::test::PeerDir pdir;
  WriteProject(pdir, "Stuck", 1);
  kv::relaycfg::test::SilentServer silent("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  SendTo(silent.port());
  Schedule({{"Stuck task", pdir.File("Stuck.kvq")}});
  Open();

  MenuCommand(0, "r");
  ASSERT_TRUE(WaitRow(0, "\tRunning\t", 30s)) << Row(0) << ScreenForFailure("sched_running");
  ASSERT_TRUE(WaitFor([&] { return silent.connections() >= 1; }, 30s));
  MenuCommand(0, "s");
  ASSERT_TRUE(WaitFor([&] { return Row(0).find("\tRunning\t") == std::string::npos; }, 60s))
      << Row(0) << ScreenForFailure("sched_stop");
  // The stopped run's end is written once the send has ended: a send
  // waiting for the server's greeting ends at the socket's time-out (60 s).
  ASSERT_TRUE(WaitFor(
      [&] {
        const TaskHistory h = ReadSchedule(path_).history["Stuck task"];
        return h.attempts == 1 && h.lastFinish >= h.lastStart;
      },
      120s))
      << ReadFile(path_);

  MenuCommand(0, "r");
  ASSERT_TRUE(WaitRow(0, "\tRunning\t", 60s)) << Row(0) << ScreenForFailure("sched_rerun");
  ASSERT_TRUE(WaitFor([&] { return silent.connections() >= 2; }, 30s));
  Keys(window_, {"alt+x"});
  const std::string question = WaitWindow("^Task is running$");
  ASSERT_FALSE(question.empty()) << ScreenForFailure("sched_close");
  Keys(question, {"alt+y"});
  // The program ends once the stopped send has ended.
  EXPECT_EQ(app_.Wait(150s), std::optional<int>(0)) << ReadFile(base_ + "/app.log");
  const Saved after = ReadSchedule(path_);
  EXPECT_EQ(after.history.at("Stuck task").attempts, 2);
  EXPECT_GE(after.history.at("Stuck task").lastFinish, after.history.at("Stuck task").lastStart);
}

}  // namespace
}  // namespace kv::sched
