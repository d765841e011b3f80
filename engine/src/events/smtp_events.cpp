/*
 * Carries sending events from the posting threads to the client's sinks. A Post function packs its
 * values into a block and queues a closure; when the queue runs it, HandleMessage picks the Fire
 * function for the message number, and that calls each sink through FireDispatchEvent. Poster and
 * handler share only the layout of the block, so the type and position of each value must agree on
 * both sides.
 */
#include "engine/src/events/smtp_events.h"

namespace kv::engine {

namespace dk = dispid::KvSmtpClientEvents;

void FireDispatchEvent(const std::vector<ComPtr<IUnknown>>& sinks, DISPID id, const std::vector<Variant>& args) {
  for (const auto& sink : sinks) {
    if (!sink) continue;
    ComPtr<IDispatch> disp;
    // A sink without IDispatch cannot receive the event and is skipped, so the remaining sinks
    // still get it.
    if (FAILED(sink->QueryInterface(IDispatch::iid, disp.ReleaseAndGetVoidAddress())) || !disp) continue;
    std::vector<Variant> copy = args;  // the call owns its copy (and its BSTR)
    Variant result;
    try {
      disp->Invoke(id, DISPATCH_METHOD, copy, &result);
    } catch (...) {
      // A sink that throws is treated like one that fails.
    }
  }
}

namespace {
// Returns the list by value: its references keep each sink alive until the event is done, even if
// one disconnects during its own call. A null connection point gives an empty list, so nothing
// fires.
std::vector<ComPtr<IUnknown>> SinksOf(kv::ConnectionPoint* cp) {
  return cp ? cp->Sinks() : std::vector<ComPtr<IUnknown>>{};
}
}  // namespace

void Fire_OnSendStart(kv::ConnectionPoint* cp, int16_t retryCount, int16_t curRetry, int32_t recordCount) {
  FireDispatchEvent(SinksOf(cp), dk::OnSendStart,
                    {Variant::I2(retryCount), Variant::I2(curRetry), Variant::I4(recordCount)});
}

void Fire_OnProgressThread(kv::ConnectionPoint* cp, int16_t thread, int32_t bytesSent, int32_t bytesTotal) {
  FireDispatchEvent(SinksOf(cp), dk::OnProgressThread,
                    {Variant::I2(thread), Variant::I4(bytesSent), Variant::I4(bytesTotal)});
}

void Fire_OnProgressTotal(kv::ConnectionPoint* cp, int16_t thread, int16_t errCode, const Bstr& msg) {
  FireDispatchEvent(SinksOf(cp), dk::OnProgressTotal, {Variant::I2(thread), Variant::I2(errCode), Variant::Str(msg)});
}

void Fire_OnSendComplete(kv::ConnectionPoint* cp) { FireDispatchEvent(SinksOf(cp), dk::OnSendComplete, {}); }

// Takes the queue of the constructing thread, so the client must be created on the thread where
// its events should arrive.
SmtpClientEventWindow::SmtpClientEventWindow(kv::ConnectionPoint* events)
    : SmtpClientEventWindow(events, kv::sys::EventQueue::ForCurrentThread()) {}

SmtpClientEventWindow::SmtpClientEventWindow(kv::ConnectionPoint* events, std::shared_ptr<kv::sys::EventQueue> queue)
    : events_(events), target_(std::move(queue)) {}

// Queued closures hold a bare this pointer, so the target has to be shut before the members go
// away.
SmtpClientEventWindow::~SmtpClientEventWindow() { Destroy(); }

void SmtpClientEventWindow::Destroy() { target_.Destroy(); }

bool SmtpClientEventWindow::Post(unsigned message, std::unique_ptr<PostedEventArgs> block) {
  // The block travels inside the notice; it is freed after the handler, or
  // with the notice when the window is gone.
  std::shared_ptr<PostedEventArgs> owned(std::move(block));
  // The shared pointer keeps the closure copyable, which a captured unique_ptr would not allow.
  return target_.Post([this, message, owned] { HandleMessage(message, owned.get()); });
}

bool SmtpClientEventWindow::PostSendStart(int16_t retryCount, int16_t pass, int32_t recordCount) {
  auto b = std::make_unique<PostedEventArgs>();
  // HandleMessage reads these as iVal, iVal and lVal; changing a type here means changing the
  // member read there.
  b->args[0] = Variant::I2(retryCount);
  b->args[1] = Variant::I2(pass);
  b->args[2] = Variant::I4(recordCount);
  return Post(WM_ENGINE_SENDSTART, std::move(b));
}

bool SmtpClientEventWindow::PostProgressThread(int16_t thread, int32_t bytesSent, int32_t bytesTotal) {
  auto b = std::make_unique<PostedEventArgs>();
  b->args[0] = Variant::I2(thread);
  b->args[1] = Variant::I4(bytesSent);
  b->args[2] = Variant::I4(bytesTotal);
  return Post(WM_ENGINE_PROGRESSTHREAD, std::move(b));
}

bool SmtpClientEventWindow::PostProgressThreads(int16_t thread, std::span<const int32_t> bytesSent,
                                                int32_t bytesTotal) {
  // The byte counts are copied because the caller's span may be gone when the notices run. Counts
  // of 100, 200 and 300 give three events, fired directly without a block or HandleMessage.
  return target_.PostEach(bytesSent.size(), [this, thread, bytesTotal,
                                             sent = std::vector<int32_t>(bytesSent.begin(), bytesSent.end())](size_t i) {
    Fire_OnProgressThread(events_.get(), thread, sent[i], bytesTotal);
  });
}

bool SmtpClientEventWindow::PostProgressTotal(int32_t thread, int32_t result, const Bstr& text) {
  auto b = std::make_unique<PostedEventArgs>();
  // Stored as I4, unlike the thread number in PostProgressThread, so the handler reads lVal for
  // this message.
  b->args[0] = Variant::I4(thread);
  b->args[1] = Variant::I4(result);
  b->args[2] = Variant::Str(text);
  return Post(WM_ENGINE_PROGRESSTOTAL, std::move(b));
}

bool SmtpClientEventWindow::PostSendComplete() { return Post(WM_ENGINE_SENDCOMPLETE, nullptr); }

bool SmtpClientEventWindow::HandleMessage(unsigned message, const PostedEventArgs* block) {
  // Stands in for a null block, as PostSendComplete sends, so that b can be bound without
  // dereferencing null.
  static const PostedEventArgs kNone{};
  const PostedEventArgs& b = block ? *block : kNone;
  switch (message) {
    case WM_ENGINE_SENDSTART:
      Fire_OnSendStart(events_.get(), b.args[0].iVal, b.args[1].iVal, b.args[2].lVal);
      return true;
    case WM_ENGINE_PROGRESSTHREAD:
      Fire_OnProgressThread(events_.get(), b.args[0].iVal, b.args[1].lVal, b.args[2].lVal);
      return true;
    case WM_ENGINE_PROGRESSTOTAL:
      // Posted as 32-bit values, raised as 16-bit ones.
      Fire_OnProgressTotal(events_.get(), static_cast<int16_t>(b.args[0].lVal), static_cast<int16_t>(b.args[1].lVal),
                           b.args[2].bstrVal);
      return true;
    case WM_ENGINE_SENDCOMPLETE:
      Fire_OnSendComplete(events_.get());
      return true;
    default:
      return false;
  }
}

}  // namespace kv::engine
