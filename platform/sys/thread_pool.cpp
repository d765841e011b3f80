#include "platform/sys/thread_pool.h"

#include <algorithm>

namespace kv::sys {

ThreadPool::ThreadPool(size_t keep, std::chrono::milliseconds idleTime) : keep_(keep), idleTime_(idleTime) {}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::SetKeep(size_t keep) {
  {
    std::lock_guard lk(mu_);
    keep_ = keep;
  }
  cv_.notify_all();  // idle threads beyond the new number end
}

void ThreadPool::Run(Task task) {
  std::unique_lock lk(mu_);
  JoinEnded(lk);
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    lk.unlock();
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this, t = std::move(task)]() mutable { Work(std::move(t)); });
}

void ThreadPool::Work(Task task) {
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    try {
      task();
    } catch (...) {
      // The task's failure is its own; the thread goes on.
    }
    task = nullptr;  // what it holds goes before the thread waits
    lk.lock();
    if (tasks_.empty() && !stopping_) {
      if (idle_ >= keep_) break;
      ++idle_;
      const bool woken = cv_.wait_for(lk, idleTime_, [&] { return !tasks_.empty() || stopping_ || idle_ > keep_; });
      --idle_;
      if (!woken && tasks_.empty()) break;
    }
    if (tasks_.empty()) break;  // stopping, or more idle threads than kept
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  ended_.push_back(std::this_thread::get_id());
}

void ThreadPool::JoinEnded(std::unique_lock<std::mutex>& lk) {
  if (ended_.empty()) return;
  // A thread in ended_ has left Work and takes the lock no more: its join
  // returns at once.
  std::vector<std::thread> done;
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    done.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
  lk.unlock();
  for (auto& t : done) t.join();
  lk.lock();
}

void ThreadPool::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  for (auto& t : all) t.join();
  std::lock_guard lk(mu_);
  // A task handed over before the stop was taken by a thread before it
  // ended; nothing is left waiting.
  tasks_.clear();
  ended_.clear();
  stopping_ = false;
}

size_t ThreadPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size() - ended_.size();
}

size_t ThreadPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

}  // namespace kv::sys
