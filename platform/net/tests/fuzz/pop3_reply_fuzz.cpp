// Fuzz target: any bytes as the lines of POP3 replies, the first byte
// choosing single- or multi-line replies. Each line (split at LF) goes to
// the reply parser; a reply that is done or too large starts the next one.
// Aborts when a body grows past its bound or a line is taken after the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/net/pop3_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool multiLine = data[0] & 1;
  constexpr size_t kMaxBody = 256;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  kv::net::Pop3ReplyParser parser(multiLine, kMaxBody);
  size_t start = 0;
  while (start <= in.size()) {
    size_t lf = in.find('\n', start);
    if (lf == std::string_view::npos) lf = in.size();
    const auto step = parser.Feed(in.substr(start, lf - start));
    if (parser.body().size() > kMaxBody) std::abort();
    if (!multiLine && step != kv::net::Pop3ReplyParser::Step::Done) std::abort();
    if (step != kv::net::Pop3ReplyParser::Step::NeedMore) parser = kv::net::Pop3ReplyParser(multiLine, kMaxBody);
    start = lf + 1;
  }
  return 0;
}
