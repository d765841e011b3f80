// Threads that outlive their task: a task runs on a thread of its own for as
// long as it lasts, but the thread comes from those that finished an earlier
// task when one is idle, instead of being created for it. At most `keep`
// threads stay idle; one idle longer than `idleTime` ends. Every thread is
// joined by Stop (or the destructor), after the tasks handed over have run.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::sys {

class ThreadPool {
 public:
  using Task = std::function<void()>;
  explicit ThreadPool(size_t keep = 16, std::chrono::milliseconds idleTime = std::chrono::seconds(30));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // How many finished threads wait for the next task (the rest end).
  void SetKeep(size_t keep);
  // Runs `task` at once on an idle thread, or on a new one when none is
  // idle: a task never waits for another to end. Throws std::system_error,
  // with the task destroyed, when no thread can be started. A task's
  // exception ends that task only.
  void Run(Task task);
  // Lets the running and handed-over tasks end, then joins every thread.
  // Run may be called again afterwards.
  void Stop();
  // Threads now alive, busy or idle; those idle.
  size_t Threads() const;
  size_t Idle() const;

 private:
  void Work(Task first);
  void JoinEnded(std::unique_lock<std::mutex>& lk);

  size_t keep_;
  std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // handed to an idle thread, not yet taken
  size_t idle_ = 0;         // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // returned from Work, not yet joined
};

}  // namespace kv::sys
