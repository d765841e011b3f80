// A TCP relay on 127.0.0.1 between the program under test and a server (the
// dovecot peer) that can hold the program at a command line of the test's
// choice: that line is kept back, unsent, until Release. A client that waits
// for each answer before it goes on (a POP3 client) then waits there, and its
// run can neither go on nor end, however fast or slow the machine is;
// Holding() tells the test once it does.
//
//   HoldingRelay relay(server.port());
//   relay.HoldAt("TOP 5 ");                  // the fifth message's header
//   ... the program connects to 127.0.0.1:relay.port() ...
//   ASSERT_TRUE(WaitFor([&] { return relay.Holding(); }));
//   ... act while the run waits ...
//   relay.Release();
#pragma once
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::checker::test {

class HoldingRelay {
 public:
  explicit HoldingRelay(int serverPort);
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  // The port the program is to connect to; 0 when the relay could not start.
  int port() const { return port_; }
  // The next line from a client that begins with `command` is kept back.
  void HoldAt(const std::string& command);
  // Whether a line is kept back now.
  bool Holding() const;
  // Sends what was kept back; nothing more is held until the next HoldAt.
  void Release();

 private:
  struct Link {
    int client = -1, server = -1;
    std::string pending;  // from the client, not yet sent on
  };
  void Loop();
  void Wake();
  // Sends the complete lines of `link` on, up to a line to be held.
  bool Forward(Link& link);

  int serverPort_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::string holdAt_;
  bool holding_ = false;
  bool stop_ = false;
  std::vector<Link> links_;  // the relay's thread only
  std::thread thread_;
};

}  // namespace kv::checker::test
