// Accept thread plus one thread per connection, taken from a pool.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/net.h"

namespace kv::net {

// Shared by conns_ and the pool task that serves the connection, so it lives until both have let
// go.
struct Listener::Conn {
  Socket sock;
  std::atomic<bool> done{false};
};

// A std::thread destroyed while still joinable ends the program, so the accept thread has to be
// joined first.
Listener::~Listener() { Stop(); }

bool Listener::Start(const std::string& address, uint16_t port, Handler handler, NetError* err) {
  auto fail = [&](NetError e) {
    if (err) *err = std::move(e);
    return false;
  };
  if (fd_ >= 0 || acceptThread_.joinable()) return fail(NetError{WSAEINVAL, "Listener already started"});
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? ErrorFromErrno(errno) : ErrorFromGai(rc));
  NetError last{WSAEADDRNOTAVAIL, WinsockErrorText(WSAEADDRNOTAVAIL)};
  int fd = -1;
  // Ends at the first address that both binds and listens; a failure sets fd back to -1 so that
  // the next one is tried.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrorFromErrno(errno);
      continue;
    }
    int one = 1;
    // Lets bind succeed while old connections on the port are still in TIME_WAIT, as after a quick
    // restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      last = ErrorFromErrno(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return fail(std::move(last));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads the port back from the socket, since with port 0 the kernel has chosen it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  // fd_ and handler_ must be set before the thread starts, because AcceptLoop reads them without a
  // lock.
  fd_ = fd;
  handler_ = std::move(handler);
  stopping_.store(false);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  if (err) *err = {};
  return true;
}

void Listener::AcceptLoop() {
  for (;;) {
    int cfd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Tested before the result of accept4, so a connection that arrives just as Stop begins is
    // closed and not served.
    if (stopping_.load()) {
      if (cfd >= 0) close(cfd);
      return;
    }
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: back off instead of spinning; the
        // pending connection stays queued until something is freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // the listening socket is gone (shut down by Stop)
    }
    auto conn = std::make_shared<Conn>();
    conn->sock = Socket(cfd);
    {
      std::lock_guard lk(mu_);
      if (stopping_.load()) return;  // conn's socket closes with it
      // Finished connections leave the list only here or in Stop; until then their done flag keeps
      // them out of ActiveConnections.
      std::erase_if(conns_, [](const auto& c) { return c->done.load(); });
      conns_.push_back(conn);
    }
    threads_.Run([this, conn] {
      try {
        handler_(conn->sock);
      } catch (...) {
        // A handler's failure ends its own connection only.
      }
      conn->sock.Close();
      conn->done.store(true);
    });
  }
}

void Listener::Stop() {
  stopping_.store(true);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept4 in the accept thread
  // Joined before fd_ is closed: the thread still uses that number, which the system could
  // otherwise give to another descriptor. After the join nothing more is added to conns_.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->sock.Shutdown();
  }
  // Runs without mu_, since a handler that calls ActiveConnections would otherwise wait for the
  // lock while this waits for the handler.
  threads_.Stop();  // every handler has returned
  {
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  port_ = 0;
}

size_t Listener::ActiveConnections() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->done.load() ? 0 : 1;
  return n;
}

}  // namespace kv::net
