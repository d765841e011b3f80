/*
 * Checks the queue that carries callbacks from any thread to the one thread that drains it, and
 * the targets that can cancel their own callbacks. Most tests post from helper threads or from the
 * test itself, then drain on the test's thread and compare what ran, in which order and how often.
 * Containers filled by the callbacks need no lock because only the draining thread touches them;
 * what other threads change meanwhile is atomic.
 */
#include "platform/sys/event_queue.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kv::sys::EventQueue;
using kv::sys::EventTarget;

namespace {

// A zero time-out makes this a snapshot: it tells whether the descriptor is readable now and never
// waits.
bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(EventQueue, NoticesFromManyThreadsRunOnTheOwnerInOrderPerThread) {
  auto q = EventQueue::Create();
  const auto owner = std::this_thread::get_id();
  constexpr int kThreads = 10, kEach = 2000;
  std::map<int, std::vector<int>> seen;  // touched only on the owner thread
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(q->Post([&, t, i] {
          if (std::this_thread::get_id() != owner) ++offThread;
          // No order is promised between threads, so each poster gets its own list and only the
          // order inside it is checked.
          seen[t].push_back(i);
        }));
    });
  // The last notice comes after every poster has finished, so when it has
  // run, everything posted before it has run too.
  bool allPosted = false;
  std::thread joiner([&] {
    for (auto& p : posters) p.join();
    // Set by a notice and not by this thread, so the plain bool is written on the owner, where the
    // condition reads it.
    q->Post([&] { allPosted = true; });
  });
  // The 30 seconds only bound a hang; normally the run ends with the last notice.
  ASSERT_TRUE(q->RunUntil([&] { return allPosted; }, 30s));
  joiner.join();
  EXPECT_EQ(offThread.load(), 0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads));
  for (auto& [t, v] : seen) {
    ASSERT_EQ(v.size(), static_cast<size_t>(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(v[i], i) << "thread " << t;
  }
}

TEST(EventQueue, FdAndWakeHookSignalWaitingNotices) {
  auto q = EventQueue::Create();
  EXPECT_FALSE(FdReadable(q->fd()));
  std::atomic<int> wakes{0};
  q->SetWakeHook([&] { ++wakes; });
  int ran = 0;
  std::thread([&] {
    q->Post([&] { ++ran; });
    // The helper is joined before the checks, so both notices are certainly waiting and nothing
    // below depends on timing.
    q->Post([&] { ++ran; });
  }).join();
  EXPECT_TRUE(FdReadable(q->fd()));
  EXPECT_EQ(wakes.load(), 1) << "one wake per empty-to-waiting change";
  EXPECT_EQ(ran, 0) << "nothing runs before the owner drains";
  EXPECT_EQ(q->Drain(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(FdReadable(q->fd()));
  // Draining emptied the queue, so this post is a new empty-to-waiting change and brings the
  // second wake.
  q->Post([&] { ++ran; });
  EXPECT_EQ(wakes.load(), 2);

  // A hook set while notices wait is called at once.
  auto q2 = EventQueue::Create();
  q2->Post([] {});
  std::atomic<int> late{0};
  q2->SetWakeHook([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

TEST(EventQueue, FailingHandlerDoesNotStopTheOthers) {
  auto q = EventQueue::Create();
  std::vector<int> order;
  q->Post([&] { order.push_back(1); });
  q->Post([] { throw std::runtime_error("sink failed"); });
  q->Post([&] { order.push_back(3); });
  // The throwing notice is counted as run, and its exception does not leave `Drain`.
  EXPECT_EQ(q->Drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(EventQueue, DestroyedTargetDropsWaitingAndLaterNotices) {
  auto q = EventQueue::Create();
  int ran = 0;
  auto target = std::make_unique<EventTarget>(q);
  EXPECT_TRUE(target->Post([&] { ++ran; }));
  // The first notice is already queued here, so this covers both cases: one accepted and then
  // dropped, one refused at posting.
  target->Destroy();
  EXPECT_FALSE(target->Post([&] { ++ran; }));
  q->Drain();
  EXPECT_EQ(ran, 0);

  // A handler may destroy its own target; the notices behind it are dropped.
  EventTarget self(q);
  self.Post([&] {
    ++ran;
    self.Destroy();
  });
  self.Post([&] { ++ran; });
  q->Drain();
  EXPECT_EQ(ran, 1);
}

// Notices posted together run in their order among single ones, each as
// its own notice: a failing one does not stop the rest, and the ones after
// a handler that destroys the target are dropped.
TEST(EventQueue, PostEachRunsItsNoticesInOrderAmongTheOthers) {
  auto q = EventQueue::Create();
  EventTarget target(q);
  std::vector<int> order;
  ASSERT_TRUE(target.Post([&] { order.push_back(-1); }));
  ASSERT_TRUE(target.PostEach(4, [&](size_t i) {
    order.push_back(static_cast<int>(i));
    // Thrown after the index is recorded, so 1 still shows in the expected order, followed by 2
    // and 3.
    if (i == 1) throw std::runtime_error("one failing handler");
  }));
  ASSERT_TRUE(target.Post([&] { order.push_back(-2); }));
  // An empty group succeeds but queues nothing: the three waiting entries are -1, the group of
  // four and -2.
  EXPECT_TRUE(target.PostEach(0, [&](size_t) { order.push_back(-99); }));
  EXPECT_EQ(q->Pending(), 3u) << "the notices of one post wait as one";
  q->Drain();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, -2}));

  order.clear();
  ASSERT_TRUE(target.PostEach(5, [&](size_t i) {
    order.push_back(static_cast<int>(i));
    // Indexes 3 and 4 belong to the same post, yet are dropped: the target is checked again
    // between the notices of a group.
    if (i == 2) target.Destroy();
  }));
  // Still alive, because the destroying handler runs only in the drain below.
  ASSERT_TRUE(target.alive());
  q->Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(target.PostEach(1, [&](size_t) { order.push_back(-3); }));
  q->Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Posted together from many threads while the owner drains: every notice
// arrives once, each thread's in its order, and the owner is woken (the
// queue's fd) whenever notices wait.
TEST(EventQueue, PostEachFromManyThreadsKeepsEveryThreadsOrder) {
  auto q = EventQueue::Create();
  EventTarget target(q);
  constexpr int kThreads = 8, kPosts = 300, kEach = 7;
  std::map<int, std::vector<int>> seen;  // touched only on the owner thread
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int p = 0; p < kPosts; ++p)
        ASSERT_TRUE(target.PostEach(kEach, [&, t, p](size_t i) { seen[t].push_back(p * kEach + static_cast<int>(i)); }));
      ++done;
    });
  auto all = [&] {
    // Finished posters are not enough, since their last notices may still wait; the list sizes are
    // checked as well.
    if (done.load() < kThreads) return false;
    for (int t = 0; t < kThreads; ++t)
      if (seen[t].size() < static_cast<size_t>(kPosts * kEach)) return false;
    return true;
  };
  EXPECT_TRUE(q->RunUntil(all, 20s));
  for (auto& p : posters) p.join();
  // Runs anything left over, so a notice delivered twice would show as a list longer than 2100.
  q->Drain();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts * kEach)) << t;
    for (int i = 0; i < kPosts * kEach; ++i) ASSERT_EQ(seen[t][static_cast<size_t>(i)], i) << t;
  }
}

TEST(EventQueue, DestroyFromAnotherThreadWaitsForARunningHandler) {
  auto q = EventQueue::Create();
  EventTarget target(q);
  std::atomic<bool> inHandler{false}, handlerDone{false}, destroyed{false};
  target.Post([&] {
    inHandler = true;
    // The pause gives the other thread time to call `Destroy` while this handler is still running;
    // a `Destroy` that did not wait would set `destroyed` before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed.load()) << "Destroy returned while the handler ran";
    handlerDone = true;
  });
  std::thread other([&] {
    while (!inHandler) std::this_thread::yield();
    target.Destroy();
    destroyed = true;
  });
  q->Drain();
  other.join();
  EXPECT_TRUE(handlerDone.load());
}

TEST(EventQueue, ThreadQueueClosesWhenItsThreadEnds) {
  // Held outside the thread, so the queue object outlives it and can still be asked after its
  // thread has ended.
  std::shared_ptr<EventQueue> q;
  std::thread([&] {
    q = EventQueue::ForCurrentThread();
    // Repeated calls on one thread must give the same queue, not a new one each time.
    EXPECT_EQ(q, EventQueue::ForCurrentThread());
    EXPECT_EQ(q->owner(), std::this_thread::get_id());
  }).join();
  EXPECT_FALSE(q->Post([] {})) << "posts to a finished thread are dropped";
  EXPECT_EQ(q->Pending(), 0u);
}

TEST(EventQueue, WaitEndsAtItsTimeOutAndOnAPost) {
  auto q = EventQueue::Create();
  // Nothing is posted yet, so this wait can end only by its time-out.
  EXPECT_FALSE(q->Wait(30ms));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    q->Post([] {});
  });
  // The post comes after about 50 ms; the 10 seconds are only a limit for the case that it fails
  // to end the wait.
  EXPECT_TRUE(q->Wait(10s));
  t.join();
}

}  // namespace
