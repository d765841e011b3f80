#include "platform/sys/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kv::sys::ThreadPool;

namespace {

// A latch the tasks wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

template <class Pred>
bool WaitUntil(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (pred()) return true;
  return pred();
}

TEST(ThreadPool, EveryTaskRunsAtOnceOnAThreadOfItsOwnWhateverTheNumberKept) {
  ThreadPool pool(2);
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> ids;
  constexpr int kTasks = 8;  // more than kept: none waits for another
  for (int i = 0; i < kTasks; ++i)
    pool.Run([&] {
      {
        std::lock_guard lk(mu);
        ids.insert(std::this_thread::get_id());
      }
      gate.Wait();
    });
  ASSERT_TRUE(gate.WaitForWaiting(kTasks));
  EXPECT_EQ(ids.size(), size_t{kTasks});
  EXPECT_FALSE(ids.count(std::this_thread::get_id()));
  gate.Open();
  // Two stay for the next tasks, the others end.
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 2; }));
}

TEST(ThreadPool, AFinishedThreadTakesTheNextTaskAndAnIdleOneEndsAfterItsTime) {
  // One pool per subject: an idle thread that may wait a minute surely takes
  // the next task, however late the test hands it; one that may wait
  // 300 ms ends.
  std::atomic<int> ran{0};
  {
    ThreadPool pool(4, 60s);
    std::thread::id first, second;
    pool.Run([&] {
      first = std::this_thread::get_id();
      ++ran;
    });
    ASSERT_TRUE(WaitUntil([&] { return ran == 1 && pool.Idle() == 1; }));
    pool.Run([&] {
      second = std::this_thread::get_id();
      ++ran;
    });
    ASSERT_TRUE(WaitUntil([&] { return ran == 2; }));
    EXPECT_EQ(first, second);
  }
  ThreadPool pool(4, 300ms);
  pool.Run([&] { ++ran; });
  ASSERT_TRUE(WaitUntil([&] { return ran == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
}

TEST(ThreadPool, StopLetsTheRunningTasksEndAndJoinsEveryThread) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(1, 60s);
    Gate gate;
    for (int i = 0; i < 3; ++i)
      pool.Run([&] {
        gate.Wait();
        std::this_thread::sleep_for(10ms);
        ++done;
      });
    pool.Run([] { throw 1; });  // ends its task only
    ASSERT_TRUE(gate.WaitForWaiting(3));
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.Open();
    });
    pool.Stop();
    opener.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(pool.Threads(), 0u);
    // Usable again after a stop.
    pool.Run([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
