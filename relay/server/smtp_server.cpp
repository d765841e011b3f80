#include "relay/server/smtp_server.h"

namespace kv::relay {

SocketSessionIo::SocketSessionIo(kv::net::Socket& s, std::chrono::milliseconds sendTimeout)
    : s_(s), timeout_(sendTimeout), reader_(s) {}

bool SocketSessionIo::ReadPiece(size_t max, std::string* text, bool* ended, Deadline deadline) {
  // The wait ends at the deadline however the bytes trickle in: the reader
  // bounds all its receives together by the time left.
  kv::net::NetError err;
  return reader_.ReadPiece(max, text, ended, TimeLeft(deadline), &err) == kv::net::LineReader::Result::Line;
}

bool SocketSessionIo::Send(std::string_view data) {
  kv::net::NetError err;
  return s_.SendAll(data, timeout_, &err);
}

SmtpRelayServer::SmtpRelayServer(const RelaySettings& settings, QueueStore& store, LogFn log,
                                 std::chrono::milliseconds timeout)
    : settings_(settings),
      permitted_(ClientNetworks::Parse(settings.permittedNetworks, &rejectedNetworks_)),
      store_(store),
      log_(std::move(log)),
      timeout_(timeout) {}

SmtpRelayServer::~SmtpRelayServer() { Stop(); }

int SmtpRelayServer::Start(std::string* error) {
  for (const auto& n : rejectedNetworks_) Log("Permitted network not understood, left out: " + n);
  kv::net::NetError err;
  // A connection keeps a thread while it lasts; as many threads as clients
  // may be served at once wait for the next ones instead of ending.
  listener_.KeepThreads(settings_.ListenerMaxConnections());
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
    // RFC 5321 3.8: a server that cannot take a client says so with 421
    // and closes; left without a reply, the client would wait for a
    // greeting until its own time-out instead of trying again.
    Log("Max client connections reached");
    kv::net::NetError err;
    s.SendAll("421 Too Many Connections - Closing Connection\r\n", timeout_, &err);
    return;
  }
  const std::string peer = s.PeerAddress();
  if (!permitted_.Contains(peer)) {
    // Only the permitted networks hand mail to the relay; anybody else would
    // make it an open relay (RFC 5321 3.1: 554 instead of 220).
    Log("Connection refused: " + peer + " is not in a permitted network");
    kv::net::NetError err;
    s.SendAll("554 Access denied\r\n", timeout_, &err);
    return;
  }
  SocketSessionIo io(s, timeout_);
  SessionConfig cfg;
  cfg.store = &store_;
  cfg.log = log_;
  cfg.resultsFolder = settings_.Results();
  // A results file is a file of this machine that the relay appends to:
  // only its own programs may name one.
  cfg.acceptResultsPath = s.PeerIsLoopback();
  cfg.maxMessageBytes = settings_.maxMessageSize;
  cfg.maxRecipients = settings_.maxRecipients;
  cfg.maxTransactionBytes = settings_.maxTransactionSize;
  cfg.minFreeBytes = uint64_t{settings_.minFreeSpaceInMB} * 1024 * 1024;
  cfg.lineTimeout = timeout_;
  cfg.dataTimeout = std::chrono::seconds(settings_.dataTimeout);
  cfg.sessionTimeout = std::chrono::seconds(settings_.sessionTimeout);
  SmtpSession session(io, std::move(cfg));
  session.Run();
}

}  // namespace kv::relay
