// Event transport of the sending engine: worker and manager threads post
// notices to the client's event window, which lives on the thread that
// created the client; there the notices become the events of
// _IKvSmtpClientEvents on every advised sink, in the order they were posted.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/KvEngineLib.h"
#include "platform/com/com.h"
#include "platform/com/connection.h"
#include "platform/sys/event_queue.h"

namespace kv::engine {

// The private notices (numbered as window messages, WM_USER + 1000 on).
constexpr unsigned kWmUser = 0x0400;
constexpr unsigned WM_ENGINE_SENDSTART = kWmUser + 1000;
constexpr unsigned WM_ENGINE_PROGRESSTHREAD = kWmUser + 1001;
constexpr unsigned WM_ENGINE_PROGRESSTOTAL = kWmUser + 1002;
constexpr unsigned WM_ENGINE_SENDCOMPLETE = kWmUser + 1003;

// The values of one notice, carried by value from the poster to the window.
struct PostedEventArgs {
  int count = 3;
  Variant args[3];
};

// Calls `id` with `args` (call order) on every non-empty sink through
// IDispatch::Invoke, each with its own copy of the arguments. A sink's
// result is ignored and a failing sink does not stop the others.
void FireDispatchEvent(const std::vector<ComPtr<IUnknown>>& sinks, DISPID id, const std::vector<Variant>& args);

void Fire_OnSendStart(kv::ConnectionPoint* cp, int16_t retryCount, int16_t curRetry, int32_t recordCount);
void Fire_OnProgressThread(kv::ConnectionPoint* cp, int16_t thread, int32_t bytesSent, int32_t bytesTotal);
void Fire_OnProgressTotal(kv::ConnectionPoint* cp, int16_t thread, int16_t errCode, const Bstr& msg);
void Fire_OnSendComplete(kv::ConnectionPoint* cp);

// The client's hidden event window. Created on the host's thread, it
// receives notices on that thread's event queue (kv::sys::EventQueue; the
// host drains it). Posting is thread-safe and never waits for the host.
// Notices posted after Destroy() (or still waiting then) are lost.
class SmtpClientEventWindow {
 public:
  // `events` is the client's connection point for _IKvSmtpClientEvents.
  explicit SmtpClientEventWindow(kv::ConnectionPoint* events);
  SmtpClientEventWindow(kv::ConnectionPoint* events, std::shared_ptr<kv::sys::EventQueue> queue);
  ~SmtpClientEventWindow();
  SmtpClientEventWindow(const SmtpClientEventWindow&) = delete;
  SmtpClientEventWindow& operator=(const SmtpClientEventWindow&) = delete;

  bool PostSendStart(int16_t retryCount, int16_t pass, int32_t recordCount);
  bool PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal);
  // The progress notices of one write, in order, as one post: each still
  // becomes its own OnProgressThread event.
  bool PostProgressThreads(int16_t thread, std::span<const int32_t> bytesSent, int32_t bytesTotal);
  bool PostProgressTotal(int32_t thread, int32_t result, const Bstr& text);
  bool PostSendComplete();

  // Any thread may post a notice by number; a null block stands for lParam 0.
  bool Post(unsigned message, std::unique_ptr<PostedEventArgs> block);
  // The window handler: fires the matching event for the four notices
  // (true, handled); false for any other message.
  bool HandleMessage(unsigned message, const PostedEventArgs* block);

  void Destroy();
  const std::shared_ptr<kv::sys::EventQueue>& queue() const { return target_.queue(); }

 private:
  ComPtr<kv::ConnectionPoint> events_;
  kv::sys::EventTarget target_;
};

}  // namespace kv::engine
