/*
 * Elects one running instance by a named lock and lets later starts pass it a request over a Unix
 * socket. On the first instance, claiming takes the lock, binds the socket and starts a thread
 * that accepts connections one at a time, reads one request from each and gives it to the handler
 * along with the open connection. On a later start, `Hand` connects, sends the length and text and
 * waits for the one-byte answer. Whoever holds the lock owns the socket file, so it is created and
 * removed only while the lock is held.
 */
#include "platform/sys/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sys/file_write.h"
#include "platform/sys/sys_internal.h"

namespace kv::sys {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kServeDeadline = std::chrono::seconds(2);

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// `error` must not be null here; the callers pass a local string and copy it to their own optional
// `error`.
std::string SocketPath(const std::string& name, std::string* error) {
  std::string file = detail::FileNameFor(name, ".sock", error);
  if (file.empty()) return {};
  std::string dir;
  if (!detail::RuntimeDirChecked(&dir, error)) return {};
  std::string path = dir + "/" + file;
  // The terminating zero has to fit too: with the 108-byte `sun_path` of Linux, 107 characters
  // pass and 108 are refused. `Address` copies without a check and relies on this.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *error = "socket path too long: " + path;
    return {};
  }
  return path;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative time-out as "wait for ever". Less than a
  // millisecond left also gives 0, a plain check without waiting.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, RemainingMs(deadline));
    // An error or hang-up on the socket counts as ready too; the recv or send that follows reports
    // it.
    if (rc > 0) return true;
    if (rc == 0) return false;
    // A signal only restarts the wait, with the time recomputed, so repeated signals cannot
    // stretch the deadline.
    if (errno != EINTR) return false;
  }
}

// The deadline covers the whole transfer, not each piece, so a peer that sends one byte at a time
// gains no extra time.
bool ReadAll(int fd, void* buf, size_t len, Clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed before `len` bytes came; a partial read is a failure.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t len, Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process.
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}


}  // namespace

PendingRequest::~PendingRequest() {
  // Closing without an answer is how a request never taken is turned down: the sender's read in
  // `Hand` ends at once and reports failure.
  if (fd_ >= 0) close(fd_);
}

bool PendingRequest::Take() {
  if (fd_ < 0) return false;
  // The descriptor moves to a local owner, so it is closed on every way out and a second call
  // finds -1.
  UniqueFd fd(fd_);
  fd_ = -1;
  // The sender writes nothing after its request: anything to read, or a
  // hang-up, means it closed its end.
  pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 0) return false;
  return send(fd.get(), "A", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

SingleInstance::~SingleInstance() { Release(); }

bool SingleInstance::Claim(const std::string& name, Handler handler, std::string* error) {
  DeferredHandler taken;
  // An empty handler must stay empty: wrapped, it would look set to `ServeOne`, and calling it
  // would throw.
  if (handler)
    taken = [handler = std::move(handler)](std::shared_ptr<PendingRequest> request) {
      // The answer goes out before the handler runs, so 'A' tells the sender that the request was
      // accepted, not that it was carried out.
      if (request->Take()) handler(request->text());
    };
  return ClaimDeferred(name, std::move(taken), error);
}

bool SingleInstance::ClaimDeferred(const std::string& name, DeferredHandler handler, std::string* error) {
  // Claiming again first gives up what this object already holds, including its thread.
  Release();
  SetError(error, "");
  std::string why;
  const std::string path = SocketPath(name, &why);
  if (path.empty()) {
    SetError(error, why);
    return false;
  }
  if (!lock_.TryLock(name, &why)) {
    SetError(error, why);  // empty: another instance holds it
    return false;
  }
  // We hold the lock, so a socket file left here belongs to a dead instance.
  unlink(path.c_str());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const sockaddr_un addr = Address(path);
  if (listener.get() < 0 || wake.get() < 0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 8) != 0) {
    SetError(error, "cannot listen on " + path + ": " + std::strerror(errno));
    unlink(path.c_str());
    lock_.Unlock();
    return false;
  }
  // `Serve` reads these members without a lock, so they are all set before the thread starts and
  // change again only after it is joined.
  handler_ = std::move(handler);
  socketPath_ = path;
  listenFd_ = listener.release();
  wakeFd_ = wake.release();
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Must not be called on the listener's own thread, so not from inside a handler: a thread cannot
// join itself.
void SingleInstance::Release() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    // Removed before the lock is given up; afterwards the path could already be the socket of a
    // new instance.
    unlink(socketPath_.c_str());
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  socketPath_.clear();
  lock_.Unlock();
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked first, so a release wins over connections still waiting in the
    // backlog.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The listener is non-blocking: if the client vanished since poll, this returns -1 instead of
    // hanging where the wake-up is not seen.
    const int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) ServeOne(conn);
  }
}

void SingleInstance::ServeOne(int connection) {
  UniqueFd owned(connection);
  const int fd = owned.get();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return;
  // One deadline covers header, text and the answers sent here; time spent in the handler is not
  // counted.
  const auto deadline = Clock::now() + kServeDeadline;
  unsigned char header[4];
  if (!ReadAll(fd, header, sizeof header, deadline)) return;
  // Low byte first, as `Hand` writes it: bytes 44, 1, 0, 0 give 44 + 256 = 300.
  const uint32_t size = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                        uint32_t{header[3]} << 24;
  // Checked before the string is allocated, so the length a client claims cannot cost more than 16
  // KiB; 16384 itself still passes.
  if (size > kMaxRequest) {
    WriteAll(fd, "R", 1, deadline);
    return;
  }
  std::string request(size, '\0');
  if (size > 0 && !ReadAll(fd, request.data(), size, deadline)) return;
  if (!handler_) {
    WriteAll(fd, "A", 1, deadline);
    return;
  }
  // The connection goes with the request: the answer is the taker's.
  handler_(std::make_shared<PendingRequest>(owned.release(), std::move(request)));
}

bool SingleInstance::Hand(const std::string& name, const std::string& request,
                          std::chrono::milliseconds timeout, std::string* error) {
  SetError(error, "");
  if (request.size() > kMaxRequest) {
    SetError(error, "request too long");
    return false;
  }
  std::string why;
  const std::string path = SocketPath(name, &why);
  if (path.empty()) {
    SetError(error, why);
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  const sockaddr_un addr = Address(path);
  // The first instance may hold its lock a moment before it listens: retry
  // the connection while it still runs.
  UniqueFd conn;
  for (;;) {
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) {
      SetError(error, std::string("cannot create socket: ") + std::strerror(errno));
      return false;
    }
    // The connection turns non-blocking only once it is made; from then on the poll calls in
    // `WriteAll` and `ReadAll` keep the time limit.
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int flags = fcntl(s.get(), F_GETFL);
      fcntl(s.get(), F_SETFL, flags | O_NONBLOCK);
      conn.reset(s.release());
      break;
    }
    // Saved at once, since the lock check below may change errno.
    const int err = errno;
    // The lock decides, not the connect error: a missing or stale socket file is retried while an
    // instance holds the lock and given up when none does.
    if (!NamedMutex::IsHeld(name)) {
      SetError(error, "no running instance");
      return false;
    }
    // Tested after an attempt, so even a zero time-out tries to connect once.
    if (Clock::now() >= deadline) {
      SetError(error, std::string("the running instance does not answer: ") + std::strerror(err));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto size = static_cast<uint32_t>(request.size());
  std::vector<char> out{static_cast<char>(size & 0xff), static_cast<char>(size >> 8 & 0xff),
                        static_cast<char>(size >> 16 & 0xff), static_cast<char>(size >> 24 & 0xff)};
  out.insert(out.end(), request.begin(), request.end());
  char answer = 0;
  if (!WriteAll(conn.get(), out.data(), out.size(), deadline) ||
      !ReadAll(conn.get(), &answer, 1, deadline)) {
    // Returning closes the connection, which is what a later `PendingRequest::Take` notices before
    // it drops the request.
    SetError(error, "the running instance does not answer");
    return false;
  }
  if (answer != 'A') {
    SetError(error, "the running instance refused the request");
    return false;
  }
  return true;
}

}  // namespace kv::sys
