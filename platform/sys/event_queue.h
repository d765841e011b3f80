// Per-thread notice queue: any thread posts a task, the thread that owns the
// queue runs it later, on its own thread, in the order of posting.
//
// A host integrates the queue of its thread once:
//   - a poll loop watches fd() (an eventfd, readable while notices wait) and
//     calls Drain() when it is readable;
//   - a wxWidgets host sets a wake hook that asks its main loop to drain:
//       auto q = kv::sys::EventQueue::ForCurrentThread();
//       q->SetWakeHook([app, q] { app->CallAfter([q] { q->Drain(); }); });
//   - a console host or a test calls RunFor()/RunUntil().
//
// Posting never waits for the owner: a post takes a short internal lock to
// append to the list and returns; tasks run outside that lock. Values travel
// inside the task by value.
//
// An EventTarget is a window-like receiver: notices posted to it are dropped
// once it has been destroyed, also those already waiting in the queue.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kv::sys {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  using Task = std::function<void()>;
  using WakeHook = std::function<void()>;

  // The queue of the calling thread, created on first use. The thread keeps
  // one reference until it ends; targets keep others.
  static std::shared_ptr<EventQueue> ForCurrentThread();
  // A queue owned by the calling thread but not its current one (for tests
  // and hosts that want a private queue).
  static std::shared_ptr<EventQueue> Create();

  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a task; callable from any thread. False when the queue has been
  // closed (the task is dropped).
  bool Post(Task task);

  // Runs every task waiting now (and those posted by them, up to the point
  // the list was taken) on the calling thread; returns how many ran. An
  // exception thrown by a task is caught and dropped. Meant for the owner
  // thread; called elsewhere it runs the tasks there.
  size_t Drain();

  // Waits up to `timeout` for a notice (negative: without limit); true when
  // one waits. Does not run it.
  bool Wait(std::chrono::milliseconds timeout) const;
  // Drains repeatedly for `duration`, sleeping on fd() in between.
  size_t RunFor(std::chrono::milliseconds duration);
  // Drains until `done()` is true (tested after each drain) or `timeout`
  // passes; returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // eventfd that is readable while notices wait; owned by the queue.
  int fd() const { return efd_; }
  // Called on the posting thread whenever the queue goes from empty to
  // non-empty; must be thread-safe and must not block. An empty hook
  // removes it.
  void SetWakeHook(WakeHook hook);

  // Drops waiting notices and refuses later posts.
  void Close();
  size_t Pending() const;
  std::thread::id owner() const { return owner_; }

 private:
  EventQueue();
  void Signal();
  void ClearSignal();

  std::thread::id owner_;
  int efd_ = -1;
  mutable std::mutex mu_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  std::mutex hookMu_;
  WakeHook hook_;
};

// A receiver on one queue (like a hidden window on its thread). Post() is
// thread-safe; Destroy() (also run by the destructor) waits for a handler of
// this target that runs on another thread and makes every later or waiting
// notice for it a no-op. A handler may destroy its own target.
class EventTarget {
 public:
  // A target on the calling thread's queue.
  EventTarget();
  explicit EventTarget(std::shared_ptr<EventQueue> queue);
  ~EventTarget();
  EventTarget(const EventTarget&) = delete;
  EventTarget& operator=(const EventTarget&) = delete;

  // False when the target or its queue is gone (the notice is lost).
  bool Post(std::function<void()> handler);
  // `count` notices in one: handler(0) ... handler(count - 1) run in that
  // order, exactly as `count` notices posted one after the other would, but
  // the queue is taken and its owner woken once. The ones after a handler
  // that destroys the target are dropped.
  bool PostEach(size_t count, std::function<void(size_t)> handler);
  void Destroy();
  bool alive() const;
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }

 private:
  struct State {
    std::recursive_mutex mu;  // held while a handler of this target runs
    std::atomic<bool> alive{true};  // read by posters without the lock
  };
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace kv::sys
