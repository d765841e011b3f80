/*
 * Passes bytes between clients and a server on the loopback address and can stop in front of a
 * chosen client line. A single thread in Loop does all socket traffic; the other methods only set
 * flags under mu_ and wake it through a pipe. HoldAt arms the stop, Holding tells when it has been
 * reached, and Release lets the kept lines go. Server answers are passed on even while client
 * lines are held.
 */
#include "checker/tests/support/holding_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::checker::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, so it repeats until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HoldingRelay::HoldingRelay(int serverPort) : serverPort_(serverPort) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // The listening socket and the pipe must both exist before the thread starts, since Loop polls
  // them from its first pass. On failure no thread is started.
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the relay cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

HoldingRelay::~HoldingRelay() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  // Without the wake-up the thread could stay in poll, which has no timeout, and join would not
  // return. The sockets are closed only after join, when nobody else uses them.
  Wake();
  if (thread_.joinable()) thread_.join();
  for (Link& l : links_) {
    close(l.client);
    close(l.server);
  }
  for (int fd : {listen_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void HoldingRelay::HoldAt(const std::string& command) {
  std::lock_guard lk(mu_);
  holdAt_ = command;
}

bool HoldingRelay::Holding() const {
  std::lock_guard lk(mu_);
  return holding_;
}

void HoldingRelay::Release() {
  {
    std::lock_guard lk(mu_);
    holding_ = false;
    holdAt_.clear();
  }
  // The held lines are already in pending, so no socket would report news; the pipe gives Loop the
  // pass in which it sends them.
  Wake();
}

void HoldingRelay::Wake() {
  if (wake_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &c, 1);
  }
}

// Sends whole lines only; an unfinished one waits for its line feed. With "DELE" armed and "LIST",
// "DELE 1" pending, LIST goes out and DELE 1 stays. False means the server side is lost.
bool HoldingRelay::Forward(Link& link) {
  std::lock_guard lk(mu_);
  for (size_t end; !holding_ && (end = link.pending.find('\n')) != std::string::npos;) {
    if (!holdAt_.empty() && link.pending.starts_with(holdAt_)) {
      holding_ = true;
      // Disarmed at the first match, so after Release the same line passes instead of being held
      // again. holding_ is shared, so all links wait meanwhile.
      holdAt_.clear();
      break;
    }
    if (!SendAll(link.server, link.pending.data(), end + 1)) return false;
    link.pending.erase(0, end + 1);
  }
  return true;
}

void HoldingRelay::Loop() {
  char buf[16384];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Link i has its client at index 2 + 2 * i and its server right after it, behind the listener
    // and the pipe.
    for (const Link& l : links_) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) {
      [[maybe_unused]] const ssize_t n = read(wake_[0], buf, sizeof buf);
    }
    // Lost links are only marked here; erasing at once would shift links_ against the indexes in
    // fds.
    std::vector<bool> closed(links_.size(), false);
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& l = links_[i];
      if (fds[2 + 2 * i + 1].revents != 0) {  // the server's answer goes back at once
        const ssize_t n = recv(l.server, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(l.client, buf, static_cast<size_t>(n))) closed[i] = true;
      }
      if (!closed[i] && fds[2 + 2 * i].revents != 0) {
        const ssize_t n = recv(l.client, buf, sizeof buf, 0);
        if (n <= 0)
          closed[i] = true;
        else
          l.pending.append(buf, static_cast<size_t>(n));
      }
      // Called for each open link on every pass, with or without new data, so that lines kept back
      // go out after Release.
      if (!closed[i] && !Forward(l)) closed[i] = true;
    }
    // From the back, so an erase does not move the links still to be looked at.
    for (size_t i = links_.size(); i-- > 0;) {
      if (!closed[i]) continue;
      close(links_[i].client);
      close(links_[i].server);
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // New clients come last, because a link added earlier would have no entries in this pass's
    // fds. A client whose server connection fails is closed at once.
    if (fds[0].revents != 0) {
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(serverPort_);
      if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      links_.push_back({client, server, {}});
    }
  }
}

}  // namespace kv::checker::test
