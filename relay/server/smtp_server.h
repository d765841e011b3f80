// The relay's SMTP listener: one thread per connection (reused from one
// connection to the next), each served by an SmtpSession over the socket.
#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "relay/server/client_networks.h"
#include "relay/server/queue_store.h"
#include "relay/server/relay_settings.h"
#include "relay/server/smtp_session.h"

namespace kv::relay {

// SessionIo over a connected socket; reads wait until the session's
// deadline, every send at most `sendTimeout`.
class SocketSessionIo final : public SessionIo {
 public:
  SocketSessionIo(kv::net::Socket& s, std::chrono::milliseconds sendTimeout);
  bool ReadPiece(size_t max, std::string* text, bool* ended, Deadline deadline) override;
  bool Send(std::string_view data) override;

 private:
  kv::net::Socket& s_;
  std::chrono::milliseconds timeout_;
  kv::net::LineReader reader_;
};

// Admits the clients of the permitted networks (554 for any other), and
// lets loopback clients alone name a results file.
class SmtpRelayServer {
 public:
  // `timeout`: what a command or message line may take, and every send.
  // The data and session deadlines come from the settings.
  SmtpRelayServer(const RelaySettings& settings, QueueStore& store, LogFn log,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  ~SmtpRelayServer();
  // Listens on the settings' ListenAddress and ListenPort. 0 when listening,
  // 1 when it cannot (the port is taken); `error` tells why.
  int Start(std::string* error);
  void Stop();
  // Connections being served now (the relay log is not trimmed meanwhile).
  size_t ActiveConnections() const { return active_.load(); }
  uint16_t port() const { return listener_.BoundPort(); }

 private:
  void Serve(kv::net::Socket& s);
  void Log(const std::string& t) {
    if (log_) log_(t);
  }
  RelaySettings settings_;
  ClientNetworks permitted_;
  std::vector<std::string> rejectedNetworks_;
  QueueStore& store_;
  LogFn log_;
  std::chrono::milliseconds timeout_;
  std::atomic<size_t> active_{0};
  kv::net::Listener listener_;
};

}  // namespace kv::relay
