// Blocking TCP sockets with poll() time-outs, name resolution, a CR LF line
// reader with a length bound, and a listener that serves each connection on
// a thread of its own. Errors keep the Winsock numbers that users see
// (WSAECONNREFUSED 10061, WSAETIMEDOUT 10060, WSAHOST_NOT_FOUND 11001, ...)
// beside a text.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::net {

constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_DATA = 11004;

struct NetError {
  int code = 0;        // Winsock-style number, 0 = no error
  std::string text;    // human-readable, e.g. "Connection refused"
  explicit operator bool() const { return code != 0; }
};
// Maps an errno / getaddrinfo error to the Winsock number and text.
NetError ErrorFromErrno(int err);
NetError ErrorFromGai(int gaiErr);
std::string WinsockErrorText(int code);

// Resolves host (name or literal) to IPv4/IPv6 addresses as text.
bool Resolve(const std::string& host, std::vector<std::string>* addrs, NetError* err);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to host:port (every resolved address in turn) within `timeout`.
  bool Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, NetError* err);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  void ShutdownWrite();

  // Sends every byte or fails; `timeout` bounds each wait for buffer space.
  bool SendAll(std::string_view data, std::chrono::milliseconds timeout, NetError* err);
  // Receives up to `max` bytes; returns bytes read, 0 on orderly close, -1 on
  // error or time-out (err tells which: WSAETIMEDOUT).
  long Receive(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err);
  // Reads exactly n bytes.
  bool ReceiveExact(char* buf, size_t n, std::chrono::milliseconds timeout, NetError* err);

  std::string PeerAddress() const;  // "127.0.0.1"
  uint16_t PeerPort() const;
  std::string LocalAddress() const;
  bool PeerIsLoopback() const;

 private:
  int fd_ = -1;
};

// Reads CR LF (or bare LF) terminated lines from a socket through a buffer.
// A line longer than `maxLine` bytes is an error (WSAEMSGSIZE), never
// silently cut; the rest of that line is discarded up to its line end.
class LineReader {
 public:
  explicit LineReader(Socket& s, size_t maxLine = 4096) : s_(s), max_(maxLine) {}
  enum class Result { Line, Closed, TooLong, Error };
  // `line` receives the line without its CR LF.
  Result ReadLine(std::string* line, std::chrono::milliseconds timeout, NetError* err);
  // Bytes already buffered beyond the last line (for switching to raw reads).
  std::string TakeBuffered();

 private:
  Socket& s_;
  size_t max_;
  std::string buf_;
};

// Listens on address:port and serves each accepted connection on its own
// thread with `handler`. Stop() closes the listener, shuts down every open
// connection and joins every thread.
class Listener {
 public:
  using Handler = std::function<void(Socket&)>;
  Listener() = default;
  ~Listener();
  // Port 0 picks a free port; BoundPort() tells it.
  bool Start(const std::string& address, uint16_t port, Handler handler, NetError* err);
  void Stop();
  uint16_t BoundPort() const { return port_; }
  size_t ActiveConnections() const;

 private:
  void AcceptLoop();
  struct Conn;
  int fd_ = -1;
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace kv::net
