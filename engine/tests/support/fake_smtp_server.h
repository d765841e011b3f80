// A scripted SMTP server on 127.0.0.1 for the engine's tests. An optional
// preamble plays a proxy's part first (returning false ends the
// connection). Every command line it reads is recorded; after DATA the
// message is collected up to the dot line and answered as the line
// "<end of data>". The replies may depend on the connection (numbered from
// 0 in the order they came).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/net.h"

namespace kv::engine::test {

// Sends all of `bytes` within 5 seconds.
bool SendBytes(kv::net::Socket& s, std::string_view bytes);

class FakeServer {
 public:
  using Respond = std::function<std::string(const std::string& line)>;
  std::string greeting = "220 fake.test ESMTP\r\n";
  std::function<bool(kv::net::Socket&)> preamble;
  Respond respond = [](const std::string& line) { return DefaultReply(line); };
  // When set, these take the place of `greeting` and `respond`.
  std::function<std::string(int connection)> greetingFor;
  std::function<std::string(int connection, const std::string& line)> respondIn;

  static std::string DefaultReply(const std::string& line);

  ~FakeServer() { listener_.Stop(); }
  // Call from the test's thread: a failure ends the test.
  void Start();
  void Stop() { listener_.Stop(); }
  uint16_t port() const { return listener_.BoundPort(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  int Connections() const { return connections_.load(); }

 private:
  void Record(const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  void Serve(kv::net::Socket& s);

  kv::net::Listener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string data_;
  std::atomic<int> connections_{0};
};

}  // namespace kv::engine::test
