// A mail exchanger of the test's own that holds every message for a while
// before it takes it (or until `release` holds, a minute at most), and notes
// how many sessions ran at once and which recipients it took messages for.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/net.h"

namespace kv::relay::test {

class SlowExchanger {
 public:
  explicit SlowExchanger(std::chrono::milliseconds hold = std::chrono::milliseconds(300)) : hold_(hold) { Listen(); }
  explicit SlowExchanger(std::function<bool()> release) : release_(std::move(release)) { Listen(); }
  ~SlowExchanger() { listener_.Stop(); }
  uint16_t port() const { return listener_.BoundPort(); }
  int most() const { return most_; }
  int accepted() const { return accepted_; }
  // Messages taken per recipient.
  std::map<std::string, int> taken() const {
    std::lock_guard lk(mu_);
    return taken_;
  }

 private:
  void Listen() {
    net::NetError err;
    EXPECT_TRUE(listener_.Start("127.0.0.1", 0, [this](net::Socket& s) { Serve(s); }, &err)) << err.text;
  }
  void Serve(net::Socket& s) {
    using namespace std::chrono_literals;
    int now = ++current_;
    for (int m = most_; now > m && !most_.compare_exchange_weak(m, now);) {
    }
    net::NetError err;
    net::LineReader r(s, 1000);
    auto say = [&](const char* t) { s.SendAll(t, 5s, &err); };
    say("220 slow\r\n");
    std::string line, recipient;
    bool data = false;
    while (r.ReadLine(&line, 5s, &err) == net::LineReader::Result::Line) {
      if (data) {
        if (line == ".") {
          if (release_) {
            for (int i = 0; i < 60000 && !release_(); ++i) std::this_thread::sleep_for(1ms);
          } else {
            std::this_thread::sleep_for(hold_);
          }
          {
            std::lock_guard lk(mu_);
            ++taken_[recipient];
          }
          ++accepted_;
          say("250 ok\r\n");
          data = false;
        }
      } else if (line == "DATA") {
        say("354 go\r\n");
        data = true;
      } else {
        if (line.starts_with("RCPT TO:<") && line.ends_with(">")) recipient = line.substr(9, line.size() - 10);
        say("250 ok\r\n");
      }
    }
    --current_;
  }
  std::chrono::milliseconds hold_{0};
  std::function<bool()> release_;
  net::Listener listener_;
  std::atomic<int> current_{0}, most_{0}, accepted_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> taken_;
};

}  // namespace kv::relay::test
