// Fuzz target: any bytes as the lines of SMTP replies. Each line (split at
// LF) goes to the reply parser; a reply that is done or failed starts the
// next one. Aborts when a finished reply's code is not 0..999 or a reply
// runs past its line limit. The same bytes as one buffer go to
// JudgeSmtpReply: aborts when it finds a reply whose code a server may not
// send, or when bytes added after the buffer change a finished judgement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kv::net::SmtpReplyParser parser(kv::net::SmtpReplyLimits{8});
  size_t start = 0;
  while (start <= in.size()) {
    size_t lf = in.find('\n', start);
    if (lf == std::string_view::npos) lf = in.size();
    const auto step = parser.Feed(in.substr(start, lf - start));
    if (parser.lines() > 8) std::abort();
    if (step == kv::net::SmtpReplyParser::Step::kDone && (parser.code() < 0 || parser.code() > 999)) std::abort();
    if (step != kv::net::SmtpReplyParser::Step::kNeedMore) parser.Reset();
    start = lf + 1;
  }

  int code = -1;
  const auto judged = kv::net::JudgeSmtpReply(in, &code, kv::net::SmtpReplyLimits{8});
  if (judged == kv::net::SmtpReplyParser::Step::kDone && !kv::net::IsSmtpReplyCode(code)) std::abort();
  if (judged != kv::net::SmtpReplyParser::Step::kNeedMore) {
    std::string more(in);
    more += "250 more\r\n";
    int again = -1;
    if (kv::net::JudgeSmtpReply(more, &again, kv::net::SmtpReplyLimits{8}) != judged) std::abort();
    if (judged == kv::net::SmtpReplyParser::Step::kDone && again != code) std::abort();
  }
  return 0;
}
