// Fuzz target: any text and delimiters through the tokenizer, the scope
// block finder, and the history reader. Input layout: one byte of flags,
// then fields separated by 0x01 bytes: scope open, scope close, comment
// open, comment close, line comment, string delimiters, attribute open,
// attribute close, then the text (each byte widened to a UTF-16 unit, with
// bytes 0x80.. mapped above 0x7F so that non-ASCII classes are reached).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "editor/core/colorize.h"
#include "editor/core/find.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<std::u16string> f(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 1 && f.size() < 9) {
      f.emplace_back();
      continue;
    }
    const uint8_t b = data[i];
    f.back().push_back(b < 0x80 ? char16_t(b) : char16_t(0x00A0 + (b - 0x80) * 37));
  }
  f.resize(9);
  kv::edit::Language lang;
  lang.scopeParsing = flags & 1;
  lang.caseSensitive = flags & 2;
  lang.scopeOpen = f[0];
  lang.scopeClose = f[1];
  lang.commentOpen = f[2];
  lang.commentClose = f[3];
  lang.singleLineComment = f[4];
  lang.stringDelims = f[5];
  lang.attributeOpen = f[6];
  lang.attributeClose = f[7];
  lang.SetKeywords(u"if\nthen\nIF");
  const std::u16string& text = f[8];
  const int n = static_cast<int>(text.size());
  const int a = n ? (flags >> 2) % (n + 1) : 0;
  auto w = kv::edit::ColorWindow(lang, std::u16string_view(text), a, n);
  if (w.styles.size() != static_cast<size_t>(n - a)) __builtin_trap();
  for (uint8_t s : w.styles)
    if (s >= kv::edit::kStyleCount) __builtin_trap();
  auto h = kv::edit::LoadHistory(text, f[0]);
  if (h.size() > kv::edit::kHistoryEntries) __builtin_trap();
  return 0;
}
