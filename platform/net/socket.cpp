// Error mapping, name resolution and the blocking socket with poll() waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/net.h"
#include "platform/net/wait.h"
#include "platform/sys/sys.h"

namespace kv::net {

namespace {

struct CodeText {
  int code;
  const char* text;
};

// Short Winsock texts, as the system shows them beside the number.
constexpr CodeText kTexts[] = {
    {WSAEINTR, "Interrupted function call"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Cannot send after socket shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Nonauthoritative host not found"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

NetError Make(int code) { return NetError{code, WinsockErrorText(code)}; }

void Set(NetError* err, NetError e) {
  if (err) *err = std::move(e);
}

// The same for a code: its text is looked up only when there is a NetError
// to fill, so a caller that passes none (a drain of waiting input) pays
// nothing.
void SetCode(NetError* err, int code) {
  if (err) *err = Make(code);
}

// RFC 6761 section 6.4: names under "invalid." never resolve; answer at once
// without asking any server.
bool IsReservedInvalid(const std::string& host) {
  // Works on a copy without trailing dots and in ASCII lower case, so "Foo.INVALID." is compared
  // as "foo.invalid" and matches. The character before the suffix must be a dot, which keeps
  // "notinvalid" out.
  std::string h = host;
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  constexpr std::string_view kTld = "invalid";
  if (h == kTld) return true;
  return h.size() > kTld.size() && h.ends_with(kTld) && h[h.size() - kTld.size() - 1] == '.';
}

// Checks a host before it reaches the resolver: an empty name or one with
// an embedded NUL is not a host.
bool HostLooksValid(const std::string& host) {
  // The resolver gets c_str(), which ends at the first NUL: a name with one inside would be looked
  // up as a different, shorter name.
  return !host.empty() && host.find('\0') == std::string::npos && host.size() <= 1024;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// On success `out` owns the list and frees it with freeaddrinfo; on failure it is left as it was.
// The error goes to `err`, which may be null.
bool Lookup(const std::string& host, const char* service, int flags, AddrInfoPtr* out, NetError* err) {
  if (!HostLooksValid(host) || IsReservedInvalid(host)) {
    SetCode(err, WSAHOST_NOT_FOUND);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type, and Connect
  // would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc;
  do {
    rc = getaddrinfo(host.c_str(), service, &hints, &res);
  } while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0) {
    // errno has a meaning here only with EAI_SYSTEM; the other results carry their reason in rc
    // itself.
    Set(err, rc == EAI_SYSTEM ? ErrorFromErrno(errno) : ErrorFromGai(rc));
    return false;
  }
  if (!res) {
    SetCode(err, WSANO_DATA);
    return false;
  }
  out->reset(res);
  return true;
}

std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    if (!inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return {};
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    // An IPv4 peer on an IPv6 socket shows up in mapped form. Its IPv4 address is the last 4 of
    // the 16 bytes, so it is printed in the plain dotted form and compares equal to the same
    // address from an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
      if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return {};
      return buf;
    }
    if (!inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) return {};
    return buf;
  }
  return {};
}

uint16_t AddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    // The whole 127 network is loopback, not just its first host, so only the top byte counts.
    // ntohl puts that byte in the high bits on every byte order.
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

bool SetBlocking(int fd, bool blocking) {
  // The flags are read first and written back with one bit changed, so that other status flags
  // stay set.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return fcntl(fd, F_SETFL, fl) == 0;
}

// One connect attempt to one address; returns the fd or -1 with err set.
int ConnectOne(const addrinfo* ai, const Deadline& dl, NetError* err, const std::atomic<bool>* cancel) {
  // Non-blocking from the start: connect() then returns at once, and the deadline and cancel are
  // enforced by the waits below. The socket is made blocking again before it is handed out.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    Set(err, ErrorFromErrno(errno));
    return -1;
  }
  // Takes the errno value as an argument, so it is captured before close() can change it. Every
  // failure after socket() has to close the fd, as the caller gets only -1.
  auto fail = [&](int e) {
    Set(err, ErrorFromErrno(e));
    close(fd);
    return -1;
  };
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    // A connect interrupted by a signal goes on in the background, exactly as
    // one in progress: wait for writability and read SO_ERROR.
    int rc = 0;
    if (cancel == nullptr) {
      rc = WaitFd(fd, POLLOUT, dl);
    } else {
      // Short waits, so that a cancel is seen soon.
      constexpr std::chrono::milliseconds kSlice{50};
      // Runs until the fd is ready, the wait fails, the deadline passes or a cancel is seen. If
      // the deadline has already passed, rc stays 0 and the attempt ends as timed out.
      while (rc == 0 && !dl.Expired()) {
        if (cancel->load()) {
          SetCode(err, WSAESHUTDOWN);
          close(fd);
          return -1;
        }
        const std::chrono::milliseconds left = dl.RemainingForCall();  // negative: no limit
        // With 120 ms left the waits are 50, 50 and about 20 ms. Without a limit each is 50 ms and
        // the loop goes on.
        rc = WaitFd(fd, POLLOUT, Deadline(left.count() < 0 || left > kSlice ? kSlice : left));
      }
    }
    if (rc < 0) return fail(errno);
    if (rc == 0) return fail(ETIMEDOUT);
    // A failed connect makes the socket writable as well, so POLLOUT alone does not mean success;
    // SO_ERROR tells which it was.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail(errno);
    if (soerr != 0) return fail(soerr);
  }
  if (!SetBlocking(fd, true)) return fail(errno);
  return fd;
}

}  // namespace

std::string WinsockErrorText(int code) {
  // A code missing from the table still gets a text with its number; 0 means no error and gives an
  // empty one.
  for (const auto& ct : kTexts)
    if (ct.code == code) return ct.text;
  if (code == 0) return {};
  return "Socket error " + std::to_string(code);
}

// Several errno values can share one Winsock code: EPIPE and ECONNRESET both come out as a reset
// by the peer, so callers cannot tell them apart afterwards.
NetError ErrorFromErrno(int err) {
  switch (err) {
    case 0: return {};
    case EINTR: return Make(WSAEINTR);
    case EACCES:
    case EPERM: return Make(WSAEACCES);
    case EFAULT: return Make(WSAEFAULT);
    case EINVAL: return Make(WSAEINVAL);
    case EAGAIN: return Make(WSAEWOULDBLOCK);
    case EMSGSIZE: return Make(WSAEMSGSIZE);
    case EADDRINUSE: return Make(WSAEADDRINUSE);
    case EADDRNOTAVAIL: return Make(WSAEADDRNOTAVAIL);
    case ENETDOWN: return Make(WSAENETDOWN);
    case ENETUNREACH: return Make(WSAENETUNREACH);
    case ECONNABORTED: return Make(WSAECONNABORTED);
    case ECONNRESET:
    case EPIPE: return Make(WSAECONNRESET);
    case ENOTCONN: return Make(WSAENOTCONN);
    case ESHUTDOWN: return Make(WSAESHUTDOWN);
    case ETIMEDOUT: return Make(WSAETIMEDOUT);
    case ECONNREFUSED: return Make(WSAECONNREFUSED);
    case EHOSTUNREACH:
    case EHOSTDOWN: return Make(WSAEHOSTUNREACH);
    default: {
      // No Winsock counterpart: keep the system's own words.
      char buf[256];
      // This form of strerror_r returns the text's address, which need not be buf, so s is used
      // and not buf. The code is errno shifted by 10000: EMFILE, 24 on Linux, becomes 10024.
      // IsLocalShortage undoes the same shift, so the two must change together.
      const char* s = strerror_r(err, buf, sizeof buf);
      return NetError{10000 + err, s ? s : "Socket error"};
    }
  }
}

NetError ErrorFromGai(int gaiErr) {
  switch (gaiErr) {
    case 0: return {};
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return Make(WSAHOST_NOT_FOUND);
    case EAI_AGAIN: return Make(WSATRY_AGAIN);
    case EAI_FAIL: return Make(WSANO_DATA);  // unrecoverable server failure
    // Reads errno, so the call must come right after the failed resolver call, before anything
    // else can overwrite it.
    case EAI_SYSTEM: return ErrorFromErrno(errno);
    case EAI_MEMORY: return ErrorFromErrno(ENOMEM);
    default: return NetError{WSAEINVAL, gai_strerror(gaiErr)};
  }
}

bool IsLocalShortage(const NetError& e) {
  // ErrorFromErrno keeps these errors as 10000 + errno (none of them has a
  // Winsock number of its own but EMFILE, whose number is the same).
  return e.code > 10000 && e.code < 11000 && sys::IsResourceShortage(e.code - 10000);
}

bool Resolve(const std::string& host, std::vector<std::string>* addrs, NetError* err) {
  AddrInfoPtr res;
  if (!Lookup(host, nullptr, 0, &res, err)) return false;
  std::vector<std::string> out;
  // Keeps the resolver's order and drops repeated texts. The search for repeats is linear. `addrs`
  // is written only on success and may be null when the caller just wants to know whether the name
  // resolves.
  for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    // Copied into zeroed storage that is large enough and aligned for either family; the size is
    // capped so that a longer address cannot overrun it.
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    std::string t = AddrText(ss);
    if (t.empty()) continue;
    bool dup = false;
    for (const auto& o : out) dup = dup || o == t;
    if (!dup) out.push_back(std::move(t));
  }
  if (out.empty()) {
    SetCode(err, WSANO_DATA);
    return false;
  }
  if (addrs) *addrs = std::move(out);
  Set(err, {});
  return true;
}

bool IsIpv4Literal(const std::string& s) {
  in_addr a{};
  // inet_pton takes only the full form of four decimal numbers, so a short form such as "127.1" is
  // no literal here and goes to the resolver.
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool ResolveIpv4(const std::string& host, std::string* address, NetError* err) {
  if (IsIpv4Literal(host)) {
    *address = host;
    Set(err, {});
    return true;
  }
  std::vector<std::string> addrs;
  if (!Resolve(host, &addrs, err)) return false;
  // The first IPv4 address in the resolver's order wins. Mapped IPv6 addresses pass too, as
  // Resolve has already written them in dotted form. A host with only real IPv6 addresses ends in
  // WSANO_DATA.
  for (auto& a : addrs) {
    if (IsIpv4Literal(a)) {
      *address = std::move(a);
      return true;
    }
  }
  SetCode(err, WSANO_DATA);
  return false;
}

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& o) noexcept {
  // Only the source needs its lock, since no other thread can know the object under construction.
  // The source is left with -1, so its destructor closes nothing.
  std::lock_guard lk(o.mu_);
  fd_.store(o.fd_.exchange(-1));
  shut_.store(o.shut_.exchange(false));
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this == &o) return *this;
  // Close() locks mu_ itself, so it must run before the pair is locked. scoped_lock then takes
  // both without deadlock even if another thread assigns the opposite way.
  Close();
  std::scoped_lock lk(mu_, o.mu_);
  fd_.store(o.fd_.exchange(-1));
  shut_.store(o.shut_.exchange(false));
  return *this;
}

void Socket::Close() {
  // The lock keeps Shutdown() from acting on a descriptor number that has just been closed and may
  // already belong to another file. The exchange makes a second Close() do nothing, and the
  // cleared flag readies the object for another Connect.
  std::lock_guard lk(mu_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
  shut_.store(false);
}

void Socket::ShutdownWrite() {
  int fd = fd_.load();
  // Ends only the sending side: the peer reads EOF, while data can still be received here.
  if (fd >= 0) shutdown(fd, SHUT_WR);
}

void Socket::Shutdown() {
  std::lock_guard lk(mu_);
  int fd = fd_.load();
  // With no open socket the flag stays clear, so a Shutdown() before Connect() does not stop the
  // later connection.
  if (fd < 0) return;
  // Set before shutdown(): a thread woken with the flag still clear would take the EOF for the
  // peer's.
  shut_.store(true);
  // Wakes a poll() in another thread: the socket turns readable (EOF) and
  // writable (EPIPE), and the waiting call sees shut_.
  shutdown(fd, SHUT_RDWR);
}

bool Socket::Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     NetError* err, const std::atomic<bool>* cancel) {
  Close();
  // One deadline covers the name lookup and all addresses together. The lookup itself is not cut
  // short, but the time it takes is missing from the attempts that follow.
  Deadline dl(timeout);
  AddrInfoPtr res;
  std::string service = std::to_string(port);
  if (!Lookup(host, service.c_str(), AI_NUMERICSERV, &res, err)) return false;
  // Reported only when the list holds no IPv4 or IPv6 address; otherwise a later failure replaces
  // it, and the caller sees the last one.
  NetError last = Make(WSAEHOSTUNREACH);
  for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (dl.Expired()) {
      last = Make(WSAETIMEDOUT);
      break;
    }
    // A cancel inside ConnectOne looks like any failed attempt, so the loop comes round to this
    // test before trying another address.
    if (cancel != nullptr && cancel->load()) {
      last = Make(WSAESHUTDOWN);
      break;
    }
    int fd = ConnectOne(ai, dl, &last, cancel);
    if (fd >= 0) {
      std::lock_guard lk(mu_);
      fd_.store(fd);
      shut_.store(false);
      Set(err, {});
      return true;
    }
  }
  Set(err, std::move(last));
  return false;
}

bool Socket::SendAll(std::string_view data, std::chrono::milliseconds timeout, NetError* err) {
  const std::string_view one[] = {data};
  return SendAllPieces(one, timeout, err, false);
}

bool Socket::SendAllPieces(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout,
                           NetError* err, bool more) {
  int fd = fd_.load();
  if (fd < 0) {
    SetCode(err, WSAENOTCONN);
    return false;
  }
  // At most this many pieces per write; the rest go with the next one.
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t first = 0;   // the first piece not yet wholly sent
  size_t offset = 0;  // bytes of it already sent
  // Steps over finished and empty pieces alike, as both have offset equal to their size.
  // Afterwards `first` is either past the end or at a piece with bytes left, which the loops below
  // rely on to make progress.
  auto skipEmpty = [&] {
    while (first < pieces.size() && offset == pieces[first].size()) {
      ++first;
      offset = 0;
    }
  };
  skipEmpty();
  while (first < pieces.size()) {
    if (shut_.load()) {
      SetCode(err, WSAESHUTDOWN);
      return false;
    }
    // For 100 pieces, the first write offers 64 with MSG_MORE set, and if it is taken whole the
    // next offers the other 36.
    const size_t count = std::min(kMaxIov, pieces.size() - first);
    for (size_t i = 0; i < count; ++i) {
      std::string_view p = pieces[first + i];
      if (i == 0) p.remove_prefix(offset);
      iov[i].iov_base = const_cast<char*>(p.data());
      iov[i].iov_len = p.size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // Pieces beyond this write follow at once as well.
    const bool tailFollows = more || first + count < pieces.size();
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE. MSG_DONTWAIT leaves
    // the waiting to WaitFd although the socket is blocking. MSG_MORE lets the kernel hold back a
    // part-filled segment for the data that follows.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (tailFollows ? MSG_MORE : 0));
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      // A write may end inside a piece. With pieces of 3, 0 and 5 bytes and n = 5, the first is
      // finished, the empty one is skipped, and offset ends at 2 in the third.
      while (left > 0) {
        const size_t here = std::min(left, pieces[first].size() - offset);
        offset += here;
        left -= here;
        skipEmpty();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Set(err, shut_.load() ? Make(WSAESHUTDOWN) : ErrorFromErrno(errno));
      return false;
    }
    // The deadline is new for each wait, so `timeout` bounds one stall and not the whole send. On
    // failure the caller is not told how much had gone out.
    int rc = WaitFd(fd, POLLOUT, Deadline(timeout));
    if (rc < 0) {
      Set(err, ErrorFromErrno(errno));
      return false;
    }
    if (rc == 0) {
      SetCode(err, WSAETIMEDOUT);
      return false;
    }
  }
  Set(err, {});
  return true;
}

// Gives the number of bytes read, 0 when the peer has closed, or -1 with `err` set.
long Socket::Receive(char* buf, size_t max, std::chrono::milliseconds timeout, NetError* err, bool waitFirst) {
  int fd = fd_.load();
  if (fd < 0) {
    SetCode(err, WSAENOTCONN);
    return -1;
  }
  if (!buf || max == 0) {
    SetCode(err, WSAEINVAL);
    return -1;
  }
  // Made once, so wakeups that bring no data do not extend the wait.
  Deadline dl(timeout);
  auto wait = [&] {
    int rc = WaitFd(fd, POLLIN, dl);
    if (rc < 0) Set(err, ErrorFromErrno(errno));
    if (rc == 0) SetCode(err, WSAETIMEDOUT);
    return rc > 0;
  };
  // Polling first saves a recv() that would find nothing. A zero timeout skips it, and so does a
  // socket already shut down, which the loop reports.
  if (waitFirst && timeout.count() != 0 && !shut_.load() && !wait()) return -1;
  for (;;) {
    if (shut_.load()) {
      SetCode(err, WSAESHUTDOWN);
      return -1;
    }
    // Readiness seen by poll() can be gone by now, and a blocking recv() would then outlast the
    // deadline. With MSG_DONTWAIT it gives EAGAIN and the loop waits again.
    ssize_t n = recv(fd, buf, max, MSG_DONTWAIT);
    if (n > 0) {
      Set(err, {});
      return static_cast<long>(n);
    }
    if (n == 0) {
      // After our own Shutdown() the EOF is ours, not the peer's.
      if (shut_.load()) {
        SetCode(err, WSAESHUTDOWN);
        return -1;
      }
      Set(err, {});
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Set(err, ErrorFromErrno(errno));
      return -1;
    }
    // A zero timeout means a single try; finding no data counts as a timeout.
    if (timeout.count() == 0) {
      SetCode(err, WSAETIMEDOUT);
      return -1;
    }
    if (!wait()) return -1;
  }
}

bool Socket::ReceiveExact(char* buf, size_t n, std::chrono::milliseconds timeout, NetError* err) {
  // The deadline covers all n bytes: each Receive gets only what is left of it, so a peer sending
  // in small bits cannot stretch it.
  Deadline dl(timeout);
  size_t got = 0;
  while (got < n) {
    long r = Receive(buf + got, n - got, dl.RemainingForCall(), err);
    if (r < 0) return false;
    // EOF is an error here even after some bytes. Those are already in buf, but their number is
    // not reported.
    if (r == 0) {
      Set(err, NetError{WSAECONNABORTED, "Connection closed before all data arrived"});
      return false;
    }
    got += static_cast<size_t>(r);
  }
  Set(err, {});
  return true;
}

std::string Socket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On a closed socket the fd is -1, the call fails and the result is empty. The port getters give
  // 0 in the same case.
  if (getpeername(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrText(ss);
}

uint16_t Socket::PeerPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return AddrPort(ss);
}

std::string Socket::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrText(ss);
}

uint16_t Socket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return AddrPort(ss);
}

bool Socket::PeerIsLoopback() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A peer that cannot be determined counts as not loopback.
  if (getpeername(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return IsLoopback(ss);
}

}  // namespace kv::net
