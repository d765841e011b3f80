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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/thread_pool.h"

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
// True when the error says this machine is short of descriptors, memory or
// buffers (kv::sys::IsResourceShortage), not that the peer or the network
// failed.
bool IsLocalShortage(const NetError& e);

// Resolves host (name or literal) to IPv4/IPv6 addresses as text.
bool Resolve(const std::string& host, std::vector<std::string>* addrs, NetError* err);
// The first IPv4 address of host as dotted text: a dotted quad is taken as
// it is, a name is resolved. False with err set when there is none
// (WSANO_DATA for a name with IPv6 addresses only).
bool ResolveIpv4(const std::string& host, std::string* address, NetError* err);
// True when s is a dotted-quad IPv4 address.
bool IsIpv4Literal(const std::string& s);

// Time-outs: a negative value waits without limit, zero polls once.
// A socket is used by one thread at a time, except Shutdown(), which any
// thread may call to wake a thread blocked in Receive/SendAll/Connect.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to host:port (every resolved address in turn, in the order the
  // resolver gives them) within `timeout` for the whole attempt. When
  // `cancel` turns true (from another thread) a pending connect gives up
  // within about 50 ms with WSAESHUTDOWN; the name lookup is not cut short.
  bool Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, NetError* err,
               const std::atomic<bool>* cancel = nullptr);
  bool IsOpen() const { return fd_.load() >= 0; }
  int fd() const { return fd_.load(); }
  void Close();
  void ShutdownWrite();
  // Shuts both directions down: a pending or later Receive/SendAll on this
  // socket fails at once with WSAESHUTDOWN. Safe from any thread.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  // Sends every byte or fails; `timeout` bounds each wait for buffer space.
  // Never raises SIGPIPE.
  bool SendAll(std::string_view data, std::chrono::milliseconds timeout, NetError* err);
  // Sends every byte of `pieces`, in order, as one stream: a gathering
  // write takes as many pieces as fit, so that many small pieces need not
  // mean many system calls. With `more` the kernel is told that more data
  // follows at once (MSG_MORE): a short tail waits for the next write
  // instead of leaving as a segment of its own.
  bool SendAllPieces(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout, NetError* err,
                     bool more = false);
  // Receives up to `max` bytes; returns bytes read, 0 on orderly close, -1 on
  // error or time-out (err tells which: WSAETIMEDOUT). A zero `timeout`
  // takes only what has arrived, without waiting. With `waitFirst` the call
  // waits for input before it reads (for an answer not yet sent: one
  // system call fewer than reading, finding nothing and then waiting).
  long Receive(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err, bool waitFirst = false);
  // Reads exactly n bytes; `timeout` bounds the whole call. A close before
  // n bytes is an error (WSAECONNABORTED).
  bool ReceiveExact(char* buf, size_t n, std::chrono::milliseconds timeout, NetError* err);

  std::string PeerAddress() const;  // "127.0.0.1"
  uint16_t PeerPort() const;
  std::string LocalAddress() const;
  uint16_t LocalPort() const;
  bool PeerIsLoopback() const;

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> shut_{false};
  mutable std::mutex mu_;  // orders Close() against Shutdown() from another thread
};

// Reads CR LF (or bare LF) terminated lines from a socket through a buffer.
// A line longer than `maxLine` bytes (not counting CR LF) is an error
// (TooLong, err = WSAEMSGSIZE), never silently cut; the rest of that line is
// discarded, so the next ReadLine returns the line after it.
// Closed means an orderly close with nothing left. Bytes after the last line
// end at close come back once as a Line (a last line without terminator);
// the following call returns Closed.
// `timeout` bounds the whole ReadLine call (Error with WSAETIMEDOUT).
//
// Piece mode (ReadPiece) reads what an SMTP server receives: commands and
// message text, where only CR LF ends a line (RFC 5321 2.3.8) and a message
// line may be longer than any bound worth holding. Use one mode per reader.
class LineReader {
 public:
  explicit LineReader(Socket& s, size_t maxLine = 4096) : s_(&s), max_(maxLine) {}
  // Input from `source` instead of a socket (a test's script, a fuzzer's
  // bytes). It reads as Socket::Receive does: up to `max` bytes into `buf`
  // within `timeout`; the bytes read, 0 at the end of the input, or -1 with
  // `err` set.
  using Source = std::function<long(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err)>;
  explicit LineReader(Source source, size_t maxLine = 4096);
  enum class Result { Line, Closed, TooLong, Error };
  // `line` receives the line without its CR LF.
  Result ReadLine(std::string* line, std::chrono::milliseconds timeout, NetError* err);
  // Bytes already buffered beyond the last line (for switching to raw reads).
  std::string TakeBuffered();
  // Whether the line the last ReadLine gave ended with its line end: false
  // for a last line that the peer's close cut short (where a lone "." or a
  // status line must not pass for a whole one).
  bool LastLineEnded() const { return lastLineEnded_; }

  // Piece mode. The next piece of a line: a bare CR or LF is text of the
  // line; a line longer than `max` (at least 1) bytes comes in pieces of
  // `max` bytes and only its last piece has *ended set (a piece never ends
  // between the CR and the LF of a line end, and a line end never makes an
  // empty piece of its own). The CR LF is not returned. Line with a piece;
  // Closed when the input ended before a whole piece (bytes after the last
  // line end are dropped); Error when a read failed or `timeout` passed
  // (WSAETIMEDOUT). After Closed or Error the pieces still buffered come
  // out, then Closed. Holds at most `max` + 1 bytes beyond a read's size.
  Result ReadPiece(size_t max, std::string* piece, bool* ended, std::chrono::milliseconds timeout, NetError* err);

 private:
  long Receive(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err);
  // Drops the bytes before pos_ (those piece mode has handed out).
  void Compact();

  Socket* s_ = nullptr;
  Source source_;
  size_t pos_ = 0;  // piece mode: start of what is not handed out yet
  size_t max_;
  std::string buf_;
  bool discarding_ = false;  // inside the tail of an overlong line
  bool closed_ = false;      // peer closed; buf_ holds whatever is left
  bool lastLineEnded_ = true;
};

// Listens on address:port and serves each accepted connection on its own
// thread with `handler`. Stop() closes the listener, shuts down every open
// connection (so a handler blocked in a read returns) and joins every thread.
// Finished connection threads are joined as new connections arrive. The
// handler must not move the socket out of the reference it is given.
class Listener {
 public:
  using Handler = std::function<void(Socket&)>;
  Listener() = default;
  ~Listener();
  // Port 0 picks a free port; BoundPort() tells it. An empty address listens
  // on every IPv4 address.
  bool Start(const std::string& address, uint16_t port, Handler handler, NetError* err);
  void Stop();
  uint16_t BoundPort() const { return port_; }
  size_t ActiveConnections() const;  // connections whose handler still runs
  // How many threads of finished connections wait for the next ones (each
  // connection still has a thread of its own while it lasts).
  void KeepThreads(size_t n) { threads_.SetKeep(n); }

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
  kv::sys::ThreadPool threads_;
};

}  // namespace kv::net
