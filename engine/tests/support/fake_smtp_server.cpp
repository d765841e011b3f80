/*
 * Plays the server side of an SMTP dialogue with replies a test can script. Start hands
 * connections to Serve, which runs the preamble, greets, then reads, records and answers line by
 * line until a read or send fails, a reply is empty or QUIT is answered. Lines and message text
 * are stored under mu_, but the script members are read without it, so set them before Start.
 */
#include "engine/tests/support/fake_smtp_server.h"

#include <gtest/gtest.h>

namespace kv::engine::test {

using namespace std::chrono_literals;

bool SendBytes(kv::net::Socket& s, std::string_view bytes) {
  kv::net::NetError err;
  return s.SendAll(bytes, 5s, &err);
}

std::string FakeServer::DefaultReply(const std::string& line) {
  // A case-sensitive prefix test: "EHLO x" matches, "ehlo x" falls through to 502.
  auto is = [&](const char* verb) { return line.rfind(verb, 0) == 0; };
  if (is("EHLO")) return "250-fake.test\r\n250 8BITMIME\r\n";
  if (is("HELO")) return "250 fake.test\r\n";
  if (is("MAIL FROM:")) return "250 sender ok\r\n";
  if (is("RCPT TO:")) return "250 recipient ok\r\n";
  if (is("DATA")) return "354 go ahead\r\n";
  if (line == "<end of data>") return "250 queued\r\n";
  if (is("QUIT")) return "221 bye\r\n";
  return "502 not here\r\n";
}

void FakeServer::Start() {
  kv::net::NetError err;
  // Port 0 lets the system pick a free port, which port() then reports.
  ASSERT_TRUE(listener_.Start("127.0.0.1", 0, [this](kv::net::Socket& s) { Serve(s); }, &err)) << err.text;
}

void FakeServer::Serve(kv::net::Socket& s) {
  const int connection = connections_++;
  if (preamble && !preamble(s)) return;
  const std::string hello = greetingFor ? greetingFor(connection) : greeting;
  if (!hello.empty() && !SendBytes(s, hello)) return;
  kv::net::LineReader reader(s, 100000);
  bool inData = false;
  std::string data;
  for (;;) {
    std::string line;
    kv::net::NetError err;
    if (reader.ReadLine(&line, 10s, &err) != kv::net::LineReader::Result::Line) return;
    if (inData) {
      if (line != ".") {
        // Dot-stuffed lines are kept as sent: "..a" stays "..a".
        data += line + "\r\n";
        continue;
      }
      inData = false;
      {
        std::lock_guard lk(mu_);
        data_ = data;
      }
      line = "<end of data>";
    }
    Record(line);
    std::string reply = respondIn ? respondIn(connection, line) : respond(line);
    if (reply.empty()) return;  // hang up
    if (!SendBytes(s, reply)) return;
    // The reply, not the command, switches to message mode, so a script that answers DATA with 554
    // stays in command mode.
    if (reply.rfind("354", 0) == 0) inData = true, data.clear();
    if (line == "QUIT") return;
  }
}

}  // namespace kv::engine::test
