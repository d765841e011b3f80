// Test support for the tests that start KvqSched: a mailing for it to send
// (a project of three recipients, a daily task due now) and the sending
// settings that take it to the test's SMTP sink.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scheduler/core/task_model.h"
#include "shared/sending_settings.h"
#include "tests/peers/peer.h"

namespace kv::sched::test {

// Writes "Weekly.kvq" and its data source "r.csv" (a@, b@ and c@example.test)
// into `dir`; the message's text ends "from the scheduler.". Returns the
// project's path.
inline std::string WriteThreeRecipientProject(const kv::test::PeerDir& dir) {
  std::ofstream(dir.File("r.csv")) << "Email,Name\r\na@example.test,A\r\nb@example.test,B\r\nc@example.test,C\r\n";
  std::ofstream(dir.File("Weekly.kvq"))
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kvproject version=\"2\">\n"
         "<project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>\n"
         "<database type=\"4\" first_row_header=\"1\" csv_delimiter=\",\"><connection_string>"
      << dir.File("r.csv")
      << "</connection_string><source_string></source_string></database>\n"
         "<header request_return_receipt=\"0\"><sender_name>Shop</sender_name>"
         "<sender_email>shop@example.test</sender_email><receipt_name>&lt;%[Name]%&gt;</receipt_name>"
         "<receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name><reply_to_email></reply_to_email>"
         "<subject>Weekly</subject><filter></filter><charset encode_headers=\"1\">utf-8</charset>"
         "<script name=\"KvMailer\"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>"
         "</header>\n<plain_text>Hello &lt;%[Name]%&gt;, from the scheduler.</plain_text><html_text></html_text>\n"
         "</kvproject>\n";
  return dir.File("Weekly.kvq");
}

// Sends to "localhost" go to port `port` (the relay's; a test that holds the
// relay's lock makes them go straight to its sink there); results files go
// to `logDir`.
inline void SendLocalhostTo(int port, const std::string& logDir) {
  kv::shared::SharedSettings settings;
  ASSERT_TRUE(settings.WriteText(kv::shared::setting::HostName, "localhost"));
  ASSERT_TRUE(settings.WriteNumber(kv::shared::setting::ListenPort, static_cast<DWORD>(port)));
  ASSERT_TRUE(settings.WriteText(kv::shared::setting::LogDir, logDir));
}

// The schedule file with one task, "Weekly news": daily, sending `project`,
// its start a minute ago (due at the first check). Its id is 1.
inline void ScheduleDailyTaskDueNow(const std::string& project) {
  const std::string path = DefaultSchedulePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  SystemClock clock;
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.LoadXml(kNewScheduleText, &reason));
  TaskModel model(doc, path, clock);
  ASSERT_TRUE(model.AddTask({"Weekly news", project, clock.Now() - 60, true, kDay}));
  ASSERT_TRUE(model.Save());
}

}  // namespace kv::sched::test
