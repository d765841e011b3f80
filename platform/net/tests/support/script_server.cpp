/*
 * Plays a list of steps to a connecting client. The listener hands the connected socket to Serve,
 * which waits for a step's command line, records it and sends the reply. The mutex guards the
 * record, as a test may copy it while Serve is still adding lines.
 */
#include "platform/net/tests/support/script_server.h"

#include <gtest/gtest.h>

namespace kv::net::test {

ScriptServer::ScriptServer(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {
  kv::net::NetError err;
  // Port 0 lets the system pick a free port, which Port() then reports.
  bool ok = listener_.Start("127.0.0.1", 0, [this](kv::net::Socket& s) { Serve(s); }, &err);
  EXPECT_TRUE(ok) << err.text;
}

ScriptServer::~ScriptServer() { listener_.Stop(); }

std::vector<std::string> ScriptServer::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

void ScriptServer::Serve(kv::net::Socket& s) {
  kv::net::LineReader reader(s, 64 * 1024);
  kv::net::NetError err;
  for (const ScriptStep& step : steps_) {
    if (!step.expect.empty()) {
      std::string line;
      if (reader.ReadLine(&line, std::chrono::seconds(30), &err) != kv::net::LineReader::Result::Line) return;
      {
        std::lock_guard lk(mu_);
        // Recorded before the comparison, so a test also sees the unexpected command that ended
        // the script.
        received_.push_back(line);
      }
      if (line != step.expect) return;
    }
    if (!step.reply.empty() && !s.SendAll(step.reply, std::chrono::seconds(10), &err)) return;
    if (step.close) return;
    if (step.hold) {
      std::string line;
      while (reader.ReadLine(&line, std::chrono::seconds(60), &err) == kv::net::LineReader::Result::Line) {
        std::lock_guard lk(mu_);
        received_.push_back(line);
      }
      return;
    }
  }
  // Script done: record what else arrives until the client closes.
  std::string line;
  while (reader.ReadLine(&line, std::chrono::seconds(30), &err) == kv::net::LineReader::Result::Line) {
    std::lock_guard lk(mu_);
    received_.push_back(line);
  }
}

}  // namespace kv::net::test
