// Wide text to bytes for the charsets messages go out in most: UTF-8 and
// ISO-8859-1, over a 6 KB body of mostly ASCII with some accented letters
// and, for ISO-8859-1, a few characters that need the replacement.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/text/text.h"

namespace {

std::u16string Body(bool asciiOnly) {
  std::u16string line = asciiOnly ? u"Dear customer, thank you for your order number 12345.\r\n"
                                  : u"Sehr geehrte Kundin, vielen Dank f\u00fcr Ihre Bestellung \u20ac 12,50.\r\n";
  std::u16string body;
  while (body.size() < 6 * 1024) body += line;
  body.resize(6 * 1024);
  return body;
}

void FromUtf16(benchmark::State& state, const char* charset, bool asciiOnly) {
  const std::u16string body = Body(asciiOnly);
  std::string out;
  for (auto _ : state) {
    bool ok = kv::text::FromUtf16(body, charset, &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size() * sizeof(char16_t)));
}

BENCHMARK_CAPTURE(FromUtf16, utf8_ascii, "utf-8", true);
BENCHMARK_CAPTURE(FromUtf16, utf8_accented, "utf-8", false);
BENCHMARK_CAPTURE(FromUtf16, latin1_ascii, "iso-8859-1", true);
BENCHMARK_CAPTURE(FromUtf16, latin1_accented, "iso-8859-1", false);
BENCHMARK_CAPTURE(FromUtf16, windows1252_accented, "windows-1252", false);
BENCHMARK_CAPTURE(FromUtf16, shift_jis_ascii, "shift_jis", true);

}  // namespace
