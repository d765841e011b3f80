// A scripted POP3 peer for the faults a real server does not show: it
// sends each step's reply after the expected command line arrived.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/net.h"

namespace kv::net::test {

struct ScriptStep {
  std::string expect;   // command line without CRLF; empty = send at once
  std::string reply;    // bytes sent after it
  bool close = false;   // close the connection after the reply
  bool hold = false;    // after the reply, keep the connection open and silent
};

class ScriptServer {
 public:
  explicit ScriptServer(std::vector<ScriptStep> steps);
  ~ScriptServer();
  uint16_t Port() const { return listener_.BoundPort(); }
  std::vector<std::string> Received() const;
  void Stop() { listener_.Stop(); }

 private:
  void Serve(kv::net::Socket& s);
  std::vector<ScriptStep> steps_;
  kv::net::Listener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace kv::net::test
