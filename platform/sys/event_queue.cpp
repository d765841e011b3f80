#include "platform/sys/event_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace kv::sys {

namespace {

// Holds the thread's queue and closes it when the thread ends, so that
// notices posted to a finished thread are dropped instead of piling up.
struct ThreadQueueHolder {
  std::shared_ptr<EventQueue> queue;
  ~ThreadQueueHolder() {
    if (queue) queue->Close();
  }
};

thread_local ThreadQueueHolder t_queue;

}  // namespace

EventQueue::EventQueue() : owner_(std::this_thread::get_id()) {
  efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventQueue::~EventQueue() {
  if (efd_ >= 0) close(efd_);
}

std::shared_ptr<EventQueue> EventQueue::Create() { return std::shared_ptr<EventQueue>(new EventQueue()); }

std::shared_ptr<EventQueue> EventQueue::ForCurrentThread() {
  if (!t_queue.queue) t_queue.queue = Create();
  return t_queue.queue;
}

void EventQueue::Signal() {
  uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the fd readable.
  while (write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventQueue::ClearSignal() {
  uint64_t v;
  while (read(efd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

bool EventQueue::Post(Task task) {
  bool wasEmpty;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wasEmpty) {
    Signal();
    WakeHook hook;
    {
      std::lock_guard lk(hookMu_);
      hook = hook_;
    }
    if (hook) hook();
  }
  return true;
}

size_t EventQueue::Drain() {
  // Clear the signal before taking the list: a post after the take finds
  // the list empty and signals again, so nothing waits unnoticed.
  ClearSignal();
  std::deque<Task> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(tasks_);
  }
  size_t n = 0;
  for (auto& t : batch) {
    try {
      t();
    } catch (...) {
      // A failing handler does not stop the notices behind it.
    }
    ++n;
  }
  return n;
}

bool EventQueue::Wait(std::chrono::milliseconds timeout) const {
  {
    std::lock_guard lk(mu_);
    if (!tasks_.empty()) return true;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{efd_, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (!tasks_.empty()) return true;
    if (rc <= 0 && ms >= 0 && std::chrono::steady_clock::now() >= end) return false;
    if (rc > 0) {
      // Signalled, but the list was taken meanwhile: a spurious wake.
      uint64_t v;
      (void)!read(efd_, &v, sizeof v);
    }
  }
}

size_t EventQueue::RunFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  size_t n = 0;
  for (;;) {
    n += Drain();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return n;
    Wait(left);
  }
}

bool EventQueue::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Drain();
    if (done()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done();
    Wait(left);
  }
}

void EventQueue::SetWakeHook(WakeHook hook) {
  bool pending;
  {
    std::lock_guard lk(hookMu_);
    hook_ = std::move(hook);
  }
  {
    std::lock_guard lk(mu_);
    pending = !tasks_.empty();
  }
  // Notices that arrived before the hook was set would otherwise wait for
  // the next post.
  if (pending) {
    WakeHook h;
    {
      std::lock_guard lk(hookMu_);
      h = hook_;
    }
    if (h) h();
  }
}

void EventQueue::Close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  std::lock_guard lk(hookMu_);
  hook_ = nullptr;
}

size_t EventQueue::Pending() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

EventTarget::EventTarget() : EventTarget(EventQueue::ForCurrentThread()) {}

EventTarget::EventTarget(std::shared_ptr<EventQueue> queue)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {}

EventTarget::~EventTarget() { Destroy(); }

bool EventTarget::Post(std::function<void()> handler) {
  if (!queue_ || !alive()) return false;
  return queue_->Post([state = state_, h = std::move(handler)] {
    std::lock_guard lk(state->mu);
    if (state->alive.load()) h();
  });
}

bool EventTarget::PostEach(size_t count, std::function<void(size_t)> handler) {
  if (!queue_ || !alive()) return false;
  if (count == 0) return true;
  return queue_->Post([state = state_, count, h = std::move(handler)] {
    std::lock_guard lk(state->mu);
    for (size_t i = 0; i < count && state->alive.load(); ++i) {
      try {
        h(i);
      } catch (...) {
        // As in Drain: a failing handler does not stop the notices behind it.
      }
    }
  });
}

void EventTarget::Destroy() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->alive.store(false);
}

bool EventTarget::alive() const { return state_->alive.load(); }

}  // namespace kv::sys
