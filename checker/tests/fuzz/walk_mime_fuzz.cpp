// Fuzz target: the part walk must end on every input. The first byte gives
// the boundary's length, taken from the bytes after it. The rest is also read
// as a whole returned message and as a delivery status body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checker/core/mailbox_check.h"
#include "checker/core/mime_reader.h"

namespace {
class NullSink : public kv::checker::IEntrySink {
 public:
  bool Append(const std::string&, std::string_view) override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t blen = std::min<size_t>(data[0] % 16, size - 1);
  std::string boundary(reinterpret_cast<const char*>(data + 1), blen);
  std::string text(reinterpret_cast<const char*>(data + 1 + blen), size - 1 - blen);
  NullSink sink;
  kv::checker::CMessageChecks checks(kv::checker::BuildWordList("remove;unsubscribe"), &sink, nullptr);
  kv::checker::CMailText message("From: a@b.example\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                                 "\"\r\n\r\n" + text);
  checks.SetOwnAddress("bounces@example.net");
  checks.WalkMimeParts(text, boundary, message);
  checks.CheckBody(message);
  checks.CheckBody(kv::checker::CMailText(text));
  for (const auto& r : kv::checker::mime::ParseDeliveryStatus(text, 100)) (void)r.Address();
  return 0;
}
