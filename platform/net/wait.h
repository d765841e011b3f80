// Deadlines and poll() waits shared by the socket, line reader and listener.
// Internal to platform/net.
#pragma once
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace kv::net {

// A point in time a call must finish by; a negative time-out never expires.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(std::chrono::milliseconds timeout)
      : infinite_(timeout.count() < 0), end_(Clock::now() + (infinite_ ? Clock::duration{} : Clock::duration{timeout})) {}

  bool Expired() const { return !infinite_ && Clock::now() >= end_; }

  // Milliseconds for poll(): -1 without limit, else the time left rounded UP,
  // so that 0.4 ms left waits 1 ms instead of returning at once and spinning.
  int PollMs() const {
    if (infinite_) return -1;
    auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // The time left as a time-out for a nested call (negative = no limit).
  std::chrono::milliseconds RemainingForCall() const { return std::chrono::milliseconds(PollMs()); }

 private:
  bool infinite_;
  Clock::time_point end_;
};

// Waits until fd has one of `events` (or an error/hang-up, which the next
// send/recv reports). Returns 1 ready, 0 deadline passed, -1 with errno.
// Signals restart the wait with the time that is left.
inline int WaitFd(int fd, short events, const Deadline& dl) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, dl.PollMs());
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) {
      if (dl.Expired()) return 0;
      continue;  // woke a little early; wait out the rest
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return 1;
  }
}

}  // namespace kv::net
