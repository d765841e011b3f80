// Test support for the tests that start KvqSched: a mailing project of three
// recipients for the scheduler to send.
#pragma once
#include <fstream>
#include <string>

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

}  // namespace kv::sched::test
