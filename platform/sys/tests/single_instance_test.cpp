#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/single_instance.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::sys::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvsi.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("KORVO_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KORVO_RUNTIME_DIR");
    fs::remove_all(dir_);
  }

  // Collects what the first instance was handed.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    SingleInstance::Handler Handler() {
      return [this](const std::string& r) {
        std::lock_guard lock(mu);
        got.push_back(r);
        cv.notify_all();
      };
    }
    std::vector<std::string> WaitFor(size_t n) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
      return got;
    }
  };

  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsRequestToTheFirst) {
  Inbox inbox;
  SingleInstance first;
  std::string error = "x";
  ASSERT_TRUE(first.Claim("KvTest", inbox.Handler(), &error)) << error;
  EXPECT_TRUE(error.empty());

  SingleInstance second;
  EXPECT_FALSE(second.Claim("KvTest", nullptr, &error));
  EXPECT_TRUE(error.empty()) << "another instance runs: no error text, got " << error;

  ASSERT_TRUE(SingleInstance::Hand("KvTest", "/home/u/a b.kvq", 5s, &error)) << error;
  ASSERT_TRUE(SingleInstance::Hand("KvTest", "", 5s, &error)) << error;  // raise only
  EXPECT_EQ(inbox.WaitFor(2), (std::vector<std::string>{"/home/u/a b.kvq", ""}));
}

TEST_F(SingleInstanceTest, HandFromAnotherProcess) {
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.Claim("KvTest", inbox.Handler()));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SingleInstance self;
    const bool claimed = self.Claim("KvTest", nullptr);
    const bool handed = SingleInstance::Hand("KvTest", "/tmp/p.kvq", 5s);
    _exit(!claimed && handed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"/tmp/p.kvq"});
}

TEST_F(SingleInstanceTest, NoRunningInstance) {
  std::string error;
  EXPECT_FALSE(SingleInstance::Hand("KvTest", "a", 1s, &error));
  EXPECT_EQ(error, "no running instance");
  {
    // A released instance leaves no listener behind, and its name can be claimed again.
    SingleInstance first;
    ASSERT_TRUE(first.Claim("KvTest", nullptr));
  }
  EXPECT_FALSE(SingleInstance::Hand("KvTest", "a", 1s, &error));
  SingleInstance again;
  EXPECT_TRUE(again.Claim("KvTest", nullptr, &error)) << error;
}

// A receiver that takes its requests later: the sender waits for the
// answer; a sender that gave up waiting has its request dropped, and one
// that still waits gets it taken. Neither holds up the next request.
TEST_F(SingleInstanceTest, DeferredRequestsWhoseSenderHasGoneAreDropped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<kv::sys::PendingRequest>> pending;
  SingleInstance first;
  ASSERT_TRUE(first.ClaimDeferred("KvTest", [&](std::shared_ptr<kv::sys::PendingRequest> r) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(r));
    cv.notify_all();
  }));
  auto waitPending = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return pending.size() >= n; });
    return pending.size();
  };

  // The busy receiver does not answer in time: the sender gives up.
  std::string error;
  EXPECT_FALSE(SingleInstance::Hand("KvTest", "/home/u/late.kvq", 300ms, &error));
  EXPECT_EQ(error, "the running instance does not answer");
  ASSERT_EQ(waitPending(1), 1u);
  EXPECT_EQ(pending[0]->text(), "/home/u/late.kvq");
  EXPECT_FALSE(pending[0]->Take()) << "the sender has gone: dropped";

  // A sender that still waits: taken, and told so.
  std::thread later([&] {
    if (waitPending(2) < 2) return;
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    EXPECT_TRUE(pending[1]->Take());
    EXPECT_FALSE(pending[1]->Take()) << "taken once";
  });
  EXPECT_TRUE(SingleInstance::Hand("KvTest", "/home/u/now.kvq", 10s, &error)) << error;
  later.join();
  EXPECT_EQ(pending[1]->text(), "/home/u/now.kvq");

  // A request never taken is answered by closing it.
  std::thread drop([&] {
    if (waitPending(3) < 3) return;
    std::lock_guard lock(mu);
    pending[2].reset();
  });
  EXPECT_FALSE(SingleInstance::Hand("KvTest", "/home/u/never.kvq", 10s, &error));
  drop.join();
}

TEST_F(SingleInstanceTest, OverlongAndStalledRequestsDoNotHoldTheReceiver) {
  Inbox inbox;
  SingleInstance first;
  ASSERT_TRUE(first.Claim("KvTest", inbox.Handler()));
  std::string error;
  EXPECT_FALSE(SingleInstance::Hand("KvTest", std::string(SingleInstance::kMaxRequest + 1, 'a'), 2s, &error));

  const std::string path = (dir_ / "run" / "KvTest.sock").string();
  // A length beyond the cap is refused without reading the rest.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
    ASSERT_EQ(write(fd, huge, 4), 4);
    char answer = 0;
    EXPECT_EQ(read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, 'R');
    close(fd);
  }
  // A client that connects and says nothing is dropped after the deadline;
  // the next request still arrives.
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(SingleInstance::Hand("KvTest", "after", 10s, &error)) << error;
  close(silent);
  EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"after"});
}

}  // namespace
