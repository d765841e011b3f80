// A server that accepts TCP connections and never answers; it counts them.
// Port 0 lets the kernel choose a free port, read back with port().
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::relaycfg::test {

class SilentServer {
 public:
  SilentServer(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (ok_) {
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { Accept(); });
    }
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept below
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  size_t connections() {
    std::lock_guard lk(mu_);
    return clients_.size();
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      clients_.push_back(c);  // held open, never answered
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> clients_;
};

}  // namespace kv::relaycfg::test
