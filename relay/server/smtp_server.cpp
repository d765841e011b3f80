#include "relay/server/smtp_server.h"

namespace kv::relay {

SocketSessionIo::SocketSessionIo(kv::net::Socket& s, std::chrono::milliseconds timeout)
    : s_(s), timeout_(timeout), reader_([this](std::string* buf) {
        char chunk[16384];
        kv::net::NetError err;
        long n = s_.Receive(chunk, sizeof chunk, timeout_, &err);
        if (n <= 0) return false;
        buf->append(chunk, static_cast<size_t>(n));
        return true;
      }) {}

bool SocketSessionIo::Send(std::string_view data) {
  kv::net::NetError err;
  return s_.SendAll(data, timeout_, &err);
}

SmtpRelayServer::SmtpRelayServer(const RelaySettings& settings, QueueStore& store, LogFn log,
                                 std::chrono::milliseconds timeout)
    : settings_(settings), store_(store), log_(std::move(log)), timeout_(timeout) {}

SmtpRelayServer::~SmtpRelayServer() { Stop(); }

int SmtpRelayServer::Start(std::string* error) {
  kv::net::NetError err;
  if (!listener_.Start(settings_.listenAddress, settings_.listenPort, [this](kv::net::Socket& s) { Serve(s); },
                       &err)) {
    if (error) *error = err.text;
    Log("Unable to listen on " + settings_.listenAddress + ":" + std::to_string(settings_.listenPort) + ": " +
        err.text);
    return 1;
  }
  return 0;
}

void SmtpRelayServer::Stop() { listener_.Stop(); }

void SmtpRelayServer::Serve(kv::net::Socket& s) {
  struct Count {
    std::atomic<size_t>& n;
    explicit Count(std::atomic<size_t>& c) : n(c) { ++n; }
    ~Count() { --n; }
  } count(active_);
  if (active_.load() > settings_.ListenerMaxConnections()) {
    Log("Max client connections reached");
    return;
  }
  if (!settings_.allowRemoteClients && !s.PeerIsLoopback()) {
    // Only programs of this machine hand mail to the relay; anything else
    // would make it an open relay (RFC 5321 3.1: 554 instead of 220).
    Log("Connection refused: " + s.PeerAddress() + " is not a local address");
    kv::net::NetError err;
    s.SendAll("554 Access denied\r\n", timeout_, &err);
    return;
  }
  SocketSessionIo io(s, timeout_);
  SessionConfig cfg;
  cfg.store = &store_;
  cfg.log = log_;
  cfg.resultsFolder = settings_.resultsFolder;
  cfg.maxMessageBytes = settings_.maxMessageSize;
  cfg.maxRecipients = settings_.maxRecipients;
  SmtpSession session(io, std::move(cfg));
  session.Run();
}

}  // namespace kv::relay
