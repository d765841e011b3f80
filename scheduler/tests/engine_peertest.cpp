// The task runner with the real engine, created through the COM layer: a
// CSV project sent to the recording SMTP sink, and the POP3 login before
// sending against dovecot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "platform/sys/event_queue.h"
#include "scheduler/core/engine_backend.h"
#include "scheduler/core/task_runner.h"
#include "scheduler/tests/support.h"
#include "shared/smtp_credentials.h"
#include "tests/peers/peer.h"
#include "tests/support/file_size_limit.h"

using namespace std::chrono_literals;

namespace kv::sched {
namespace {

constexpr char kRejected[] = "reject@example.test";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A project of `records` recipients (user<i>@example.test, the second one
// rejected by the sink) with a CSV source.
std::string WriteProject(const kv::test::PeerDir& dir, int records) {
  std::string csv = "Email,Name\r\n";
  for (int i = 0; i < records; ++i)
    csv += (i == 1 ? std::string(kRejected) : "user" + std::to_string(i) + "@example.test") + ",Name" +
           std::to_string(i) + "\r\n";
  WriteFile(dir.File("recipients.csv"), csv);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
      "  <project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
      "  <database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\">\n"
      "    <connection_string>" + dir.File("recipients.csv") + "</connection_string>\n"
      "    <source_string></source_string>\n  </database>\n"
      "  <header request_return_receipt=\"0\">\n"
      "    <sender_name>Shop</sender_name>\n    <sender_email>shop@example.test</sender_email>\n"
      "    <receipt_name>&lt;%[Name]%&gt;</receipt_name>\n    <receipt_db_field>Email</receipt_db_field>\n"
      "    <reply_to_name></reply_to_name>\n    <reply_to_email></reply_to_email>\n"
      "    <subject>News for &lt;%[Name]%&gt;</subject>\n"
      "    <filter></filter>\n    <charset encode_headers=\"1\">utf-8</charset>\n"
      "    <script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>\n"
      "  </header>\n"
      "  <plain_text>Dear &lt;%[Name]%&gt;,\r\nscheduled news.\r\n</plain_text>\n"
      "  <html_text></html_text>\n</kvproject>\n";
  const std::string path = dir.File("News.kvq");
  WriteFile(path, xml);
  return path;
}

class EnginePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(RegisterEngineLibrary(KV_BIN_DIR "/libkvengine.so", &error)) << error;
    backend_ = EngineBackend::Create(&error);
    ASSERT_TRUE(backend_) << error;
    std::string reason;
    ASSERT_TRUE(doc_.LoadXml(kNewScheduleText, &reason));
    env_.programDir = dir_.path();
    env_.settings.WriteText(kv::shared::setting::LogDir, dir_.File("logs"));
    env_.settings.WriteText(kv::shared::setting::HostName, "127.0.0.1");
    env_.settings.WriteNumber(kv::shared::setting::SendRetries, 2);
    env_.settings.WriteNumber(kv::shared::setting::ResendInterval, 1);
    runner_.emplace(model_, *backend_, env_);
    ASSERT_TRUE(backend_->Connect(&*runner_));
  }
  void TearDown() override {
    if (backend_) backend_->Connect(nullptr);
  }
  int Add(const std::string& project) {
    auto id = model_.AddTask({"News", project, At(2026, 3, 14, 9, 0), false, 0});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  static SchedTime At(int y, int mo, int d, int h, int mi) { return test::At(y, mo, d, h, mi); }
  // Drains the thread's event queue (where the engine's events arrive)
  // until the run has been recorded.
  bool WaitIdle() {
    return kv::sys::EventQueue::ForCurrentThread()->RunUntil([&] { return !runner_->busy(); }, 120s);
  }
  std::string Log(int id) {
    TaskHistory h;
    EXPECT_TRUE(model_.ReadFields(id, nullptr, &h));
    return h.log;
  }

  kv::shared::test::SettingsSandbox sandbox_;
  test::ScratchDir dir_;
  test::FakeClock clock_;
  ScheduleDocument doc_;
  TaskModel model_{doc_, dir_.File("schedule.xml"), clock_};
  std::unique_ptr<EngineBackend> backend_;
  kv::shared::ConfigureEnvironment env_;
  std::optional<TaskRunner> runner_;
};

TEST_F(EnginePeerTest, SendsTheProjectAndRecordsTheReport) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({"--reject", kRejected}));
  kv::test::PeerDir pdir;
  const std::string project = WriteProject(pdir, 4);
  // The remote server's port comes from the settings, as the mailer's does;
  // the client's own port (25) must not be used.
  ASSERT_NE(sink.port(), 25);
  env_.settings.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(sink.port()));

  const int id = Add(project);
  ASSERT_TRUE(runner_->RunNow(id));
  EXPECT_EQ(model_.Status(id), TaskStatus::Running);
  ASSERT_TRUE(WaitIdle());

  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 3u) << sink.Logs();
  for (const auto& m : messages) EXPECT_NE(m.bytes.find("scheduled news."), std::string::npos);
  const std::string log = Log(id);
  EXPECT_EQ(log.rfind("Retry 1 of 2:\n---------------------\nBuilt:\t\t 4 e-mails\r\n"
                      "Sent successfully:\t 3 e-mails\r\nFailed:\t\t 1 e-mail\r\n\r\nFailed to send mail: \"",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find(kRejected), std::string::npos) << log;
  EXPECT_NE(log.find("Retry 2 of 2:"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 21), "---------------------");
  EXPECT_EQ(model_.Status(id), TaskStatus::Stopped);

  // The results file, named by the attempt, in the folder the run made.
  const std::string results = dir_.File("logs/News_000001_results.csv");
  EXPECT_NE(ReadFile(results).find(std::string(kRejected) + ",7"), std::string::npos) << ReadFile(results);

  // The project was closed: a missing file now fails to start with the
  // engine's own description.
  std::filesystem::remove(project);
  ASSERT_TRUE(runner_->RunNow(id));
  EXPECT_FALSE(runner_->busy());
  const std::string err = Log(id);
  EXPECT_EQ(err.rfind("ERROR:\r\n", 0), 0u) << err;
  EXPECT_GT(err.find("\r\n------------------------\r\n"), 8u) << "the engine's description is in the report";
  EXPECT_EQ(sink.Messages().size(), 3u);
}

namespace {

using kv::test::FileSizeLimit;

// Passes the client's events on to the runner; `beforeComplete` runs first
// when the run ends.
class EventsBefore final : public IRunEvents {
 public:
  EventsBefore(IRunEvents& to, std::function<void()> beforeComplete)
      : to_(to), beforeComplete_(std::move(beforeComplete)) {}
  void OnSendStart(int retryCount, int pass, int32_t records) override { to_.OnSendStart(retryCount, pass, records); }
  void OnProgressTotal(int thread, int result, const std::string& message) override {
    to_.OnProgressTotal(thread, result, message);
  }
  void OnSendComplete() override {
    beforeComplete_();
    to_.OnSendComplete();
  }

 private:
  IRunEvents& to_;
  std::function<void()> beforeComplete_;
};

}  // namespace

// Every recipient accepted, and the results file not created (its name is
// taken by a folder) or not written to its end (a full disk): the report
// counts five sent and none failed, and says what became of the file on a
// line of its own, as the mailer's Send Log does.
TEST_F(EnginePeerTest, AResultsFileThatCannotBeCreatedOrWrittenIsInTheReport) {
  KV_REQUIRE_PEER("smtp_sink");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::PeerDir pdir;
  const std::string project = WriteProject(pdir, 5);
  env_.settings.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(sink.port()));
  const std::string counts =
      "Retry 1 of 2:\n---------------------\nBuilt:\t\t 5 e-mails\r\n"
      "Sent successfully:\t 5 e-mails\r\nFailed:\t\t 0 e-mails\r\n\r\n";
  const int id = Add(project);

  // Attempt 1: a folder has the results file's name.
  const std::string first = dir_.File("logs/News_000001_results.csv");
  std::filesystem::create_directories(first);
  ASSERT_TRUE(runner_->RunNow(id));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(sink.Messages().size(), 5u) << sink.Logs();
  EXPECT_EQ(Log(id), counts + "The results file \"" + first +
                         "\" could not be created: Is a directory; no results were written\r\n---------------------");

  // Attempt 2: the file takes two lines, then the disk is full. The limit
  // goes once the run has started (the schedule file is saved before) and
  // is lifted before the runner saves the report.
  std::optional<FileSizeLimit> full;
  EventsBefore events(*runner_, [&] { full.reset(); });
  ASSERT_TRUE(backend_->Connect(&events));
  ASSERT_TRUE(model_.RecordStart(id, At(2026, 3, 14, 9, 5)));
  model_.SetStatus(id, TaskStatus::Queued);
  full.emplace(2 * std::string("user0@example.test,0\r\n").size() + 4);
  runner_->RunTask(id);
  ASSERT_TRUE(WaitIdle());
  full.reset();
  EXPECT_EQ(sink.Messages().size(), 10u) << sink.Logs();
  const std::string second = dir_.File("logs/News_000002_results.csv");
  const std::string log = Log(id);
  EXPECT_EQ(log.rfind(counts + "The results file \"" + second + "\" could not be written from record ", 0), 0u) << log;
  const std::string end = " on: File too large; the file is incomplete\r\n---------------------";
  ASSERT_GT(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
  EXPECT_EQ(log.find("Failed to send mail"), std::string::npos) << log;
  const std::string lines = ReadFile(second);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

TEST_F(EnginePeerTest, Pop3LoginBeforeSendingIsInTheReport) {
  KV_REQUIRE_PEER("smtp_sink");
  KV_REQUIRE_PEER("pop3");
  kv::test::Peer sink("smtp_sink");
  ASSERT_TRUE(sink.Start({}));
  kv::test::Peer dovecot("pop3");
  ASSERT_TRUE(dovecot.Start({"bob", "s3cret"}));
  kv::test::PeerDir pdir;
  const std::string project = WriteProject(pdir, 3);
  env_.settings.WriteNumber(kv::shared::setting::SmtpPort, static_cast<DWORD>(sink.port()));
  env_.settings.WriteNumber(kv::shared::setting::AuthType, kv::shared::kAuthPop3BeforeSmtp);
  kv::shared::Pop3LoginBeforeSend pop3(static_cast<uint16_t>(dovecot.port()), 30000ms);
  env_.pop3 = &pop3;
  const int id = Add(project);

  // Right password first: dovecot delays logins after a failed one.
  struct Case {
    const char* password;
    const char* line;
  };
  const Case cases[] = {{"s3cret", "POP3 login before sending: logged in.\r\n"},
                        {"wrong", "POP3 login before sending failed"}};
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    std::string error;
    ASSERT_TRUE(kv::shared::StoreSmtpCredentials("127.0.0.1", "bob", c.password, &error)) << error;
    ASSERT_TRUE(runner_->RunNow(id));
    ASSERT_TRUE(WaitIdle());
    const std::string log = Log(id);
    EXPECT_EQ(log.rfind(c.line, 0), 0u) << log;
    EXPECT_NE(log.find("Sent successfully:\t 3 e-mails"), std::string::npos) << log;
    sent += 3;
    EXPECT_EQ(sink.Messages().size(), sent) << sink.Logs();
  }
  EXPECT_NE(dovecot.Logs().find("user=<bob>"), std::string::npos) << dovecot.Logs();
}

}  // namespace
}  // namespace kv::sched
