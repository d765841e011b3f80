// Event transport: notices posted from any thread reach every advised sink
// on the thread that created the event window, in posting order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/src/events/smtp_events.h"

using namespace std::chrono_literals;
using namespace kv::engine;
namespace dk = dispid::KvSmtpClientEvents;

namespace {

struct Call {
  DISPID id;
  std::vector<Variant> args;
  std::thread::id thread;
};

// A sink that records every call; `fail` makes Invoke report a failure.
class RecordingSink final : public ComObject<RecordingSink, _IKvSmtpClientEvents> {
 public:
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD flags, std::vector<Variant>& args, Variant*) override {
    EXPECT_EQ(flags, DISPATCH_METHOD);
    calls.push_back({id, args, std::this_thread::get_id()});
    // The arguments belong to this call: changing them touches no one else.
    for (auto& a : args) a = Variant::I4(-99);
    return fail_ ? E_FAIL : S_OK;
  }
  std::vector<Call> calls;

 private:
  bool fail_;
};

class EventWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = kv::sys::EventQueue::Create();
    cp_ = kv::ConnectionPoint::Create(nullptr, _IKvSmtpClientEvents::iid);
    window_ = std::make_unique<SmtpClientEventWindow>(cp_.get(), queue_);
  }
  ComPtr<RecordingSink> Advise(bool fail = false) {
    auto sink = RecordingSink::Create(fail);
    DWORD cookie = 0;
    EXPECT_EQ(cp_->Advise(sink.get(), &cookie), S_OK);
    return sink;
  }
  std::shared_ptr<kv::sys::EventQueue> queue_;
  ComPtr<kv::ConnectionPoint> cp_;
  std::unique_ptr<SmtpClientEventWindow> window_;
};

TEST_F(EventWindow, FourNoticesBecomeTheirEventsWithTheirValues) {
  auto sink = Advise();
  window_->PostSendStart(3, 1, 42);
  window_->PostProgressThread(2, 1024, 3005);
  window_->PostProgressTotal(2, 7, Bstr(u"bob@example.test,\tTransmission failed: 554 no"));
  window_->PostSendComplete();
  EXPECT_TRUE(sink->calls.empty()) << "nothing fires before the host drains";
  EXPECT_EQ(queue_->Drain(), 4u);

  ASSERT_EQ(sink->calls.size(), 4u);
  const auto& c = sink->calls;
  EXPECT_EQ(c[0].id, dk::OnSendStart);
  ASSERT_EQ(c[0].args.size(), 3u);
  EXPECT_EQ(c[0].args[0].vt, VT_I2);
  EXPECT_EQ(c[0].args[0].iVal, 3);
  EXPECT_EQ(c[0].args[1].iVal, 1);
  EXPECT_EQ(c[0].args[2].vt, VT_I4);
  EXPECT_EQ(c[0].args[2].lVal, 42);

  EXPECT_EQ(c[1].id, dk::OnProgressThread);
  EXPECT_EQ(c[1].args[0].vt, VT_I2);
  EXPECT_EQ(c[1].args[0].iVal, 2);
  EXPECT_EQ(c[1].args[1].lVal, 1024);
  EXPECT_EQ(c[1].args[2].lVal, 3005);

  EXPECT_EQ(c[2].id, dk::OnProgressTotal);
  EXPECT_EQ(c[2].args[0].vt, VT_I2);
  EXPECT_EQ(c[2].args[0].iVal, 2);
  EXPECT_EQ(c[2].args[1].vt, VT_I2);
  EXPECT_EQ(c[2].args[1].iVal, 7);
  EXPECT_EQ(c[2].args[2].vt, VT_BSTR);
  EXPECT_EQ(c[2].args[2].bstrVal, Bstr(u"bob@example.test,\tTransmission failed: 554 no"));

  EXPECT_EQ(c[3].id, dk::OnSendComplete);
  EXPECT_TRUE(c[3].args.empty());
}

TEST_F(EventWindow, EverySinkGetsItsOwnCopyAndAFailingSinkStopsNoOne) {
  auto first = Advise(/*fail=*/true);
  auto second = Advise();
  window_->PostProgressTotal(0, 0, Bstr(u"a@example.test,\tMessage sent"));
  queue_->Drain();
  ASSERT_EQ(first->calls.size(), 1u);
  ASSERT_EQ(second->calls.size(), 1u);
  // The first sink overwrote its arguments; the second still sees the text.
  EXPECT_EQ(second->calls[0].args[2].bstrVal, Bstr(u"a@example.test,\tMessage sent"));
}

TEST_F(EventWindow, NoSinkAndDestroyedWindowDropNoticesQuietly) {
  window_->PostSendStart(1, 1, 3);
  window_->PostSendComplete();
  EXPECT_EQ(queue_->Drain(), 2u);  // handled without effect

  auto sink = Advise();
  window_->PostSendStart(1, 1, 3);  // waiting when the window goes
  window_->Destroy();
  EXPECT_FALSE(window_->PostSendComplete());
  queue_->Drain();
  EXPECT_TRUE(sink->calls.empty());
}

TEST_F(EventWindow, OtherMessagesAreNotHandled) {
  EXPECT_FALSE(window_->HandleMessage(WM_ENGINE_SENDSTART - 1, nullptr));
  EXPECT_FALSE(window_->HandleMessage(WM_ENGINE_SENDCOMPLETE + 1, nullptr));
}

TEST_F(EventWindow, PassValuesStayTheirOwnWhenHandledLate) {
  auto sink = Advise();
  // The manager posts the start of pass 1 and, before the host gets to it,
  // the start of pass 2: each notice carries its own values.
  window_->PostSendStart(3, 1, 10);
  window_->PostSendStart(3, 2, 4);
  queue_->Drain();
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[0].args[1].iVal, 1);
  EXPECT_EQ(sink->calls[0].args[2].lVal, 10);
  EXPECT_EQ(sink->calls[1].args[1].iVal, 2);
  EXPECT_EQ(sink->calls[1].args[2].lVal, 4);
}

// The notices of one write go out as one post; each becomes its own
// OnProgressThread event, in order, between the notices posted before and
// after them, and a window destroyed while they wait drops them all.
TEST_F(EventWindow, ProgressNoticesPostedTogetherFireOneEventEach) {
  auto sink = Advise();
  auto second = Advise();
  window_->PostProgressThread(1, 500, 600);
  const int32_t sent[] = {1024, 2048, 3072, 3005};
  EXPECT_TRUE(window_->PostProgressThreads(2, sent, 3005));
  window_->PostProgressTotal(2, 0, Bstr(u"a@example.test,\tMessage sent"));
  EXPECT_TRUE(window_->PostProgressThreads(2, {}, 3005));
  EXPECT_EQ(queue_->Pending(), 3u);
  queue_->Drain();

  for (const auto& s : {sink, second}) {
    ASSERT_EQ(s->calls.size(), 6u);
    const auto& c = s->calls;
    EXPECT_EQ(c[0].id, dk::OnProgressThread);
    EXPECT_EQ(c[0].args[1].lVal, 500);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c[1 + i].id, dk::OnProgressThread);
      ASSERT_EQ(c[1 + i].args.size(), 3u);
      EXPECT_EQ(c[1 + i].args[0].vt, VT_I2);
      EXPECT_EQ(c[1 + i].args[0].iVal, 2);
      EXPECT_EQ(c[1 + i].args[1].vt, VT_I4);
      EXPECT_EQ(c[1 + i].args[1].lVal, sent[i]);
      EXPECT_EQ(c[1 + i].args[2].lVal, 3005);
    }
    EXPECT_EQ(c[5].id, dk::OnProgressTotal);
  }

  window_->PostProgressThreads(3, sent, 3005);
  window_->Destroy();
  EXPECT_FALSE(window_->PostProgressThreads(3, sent, 3005));
  queue_->Drain();
  EXPECT_EQ(sink->calls.size(), 6u);
}

TEST(EventTransport, TenPostingThreadsArriveOnTheHostInOrderNoneLost) {
  // The window is created on this (the host's) thread and uses its queue.
  auto cp = kv::ConnectionPoint::Create(nullptr, _IKvSmtpClientEvents::iid);
  auto sink = RecordingSink::Create();
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
  SmtpClientEventWindow window(cp.get());
  auto queue = window.queue();
  ASSERT_EQ(queue, kv::sys::EventQueue::ForCurrentThread());

  constexpr int kThreads = 10, kEach = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i)
        window.PostProgressTotal(t, 0, Bstr(kv::Utf8ToUtf16(std::string("r").append(std::to_string(i)))));
    });
  std::thread manager([&] {
    for (auto& w : workers) w.join();
    window.PostSendComplete();  // after every worker's notice
  });
  ASSERT_TRUE(queue->RunUntil(
      [&] { return !sink->calls.empty() && sink->calls.back().id == dk::OnSendComplete; }, 30s));
  manager.join();

  std::map<int, int> last;  // thread -> last record number seen
  size_t total = 0;
  for (const auto& c : sink->calls) {
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    if (c.id != dk::OnProgressTotal) continue;
    ++total;
    int t = c.args[0].iVal;
    int n = std::stoi(c.args[2].bstrVal.ToUtf8().substr(1));
    EXPECT_EQ(n, last[t] + 1) << "thread " << t << " out of order";
    last[t] = n;
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], kEach);
}

}  // namespace
