// Colouring a 1 MB script: what one keystroke costs when only the visible
// window is coloured (at the top, in the middle and at the end of the
// text), against colouring the whole text.
#include <benchmark/benchmark.h>

#include <string>

#include "editor/core/colorize.h"

namespace {

using kv::edit::ColorWindow;
using kv::edit::Language;

// A merge message of about 1 MB: plain text with script blocks between the
// mailer's delimiters, keywords, strings, numbers and comments.
const std::u16string& Script() {
  static const std::u16string text = [] {
    std::u16string t;
    const std::u16string lines[] = {
        u"Dear <% =FirstName %>, thank you for your order of last week.\r",
        u"<% If Total > 100 Then %>You get a discount of 10 percent.<% End If %>\r",
        u"<% ' a comment line inside a block\r Dim s: s = \"quoted \\\" text\" & [Field 1] %>\r",
        u"Plain text line number with nothing special in it at all, 12345.\r",
    };
    for (size_t i = 0; t.size() < (1u << 20); ++i) t += lines[i % 4];
    return t;
  }();
  return text;
}

Language Lang(bool scopeParsing) {
  Language l;
  l.scopeParsing = scopeParsing;
  l.scopeOpen = u"<%";
  l.scopeClose = u"%>";
  l.caseSensitive = false;
  l.SetKeywords(u"If\nThen\nElse\nEnd\nDim\nFor\nNext");
  l.singleLineComment = std::u16string(u"'");
  l.stringDelims = std::u16string(u"\"");
  return l;
}

// A window of 60 lines, about 4000 characters, at a fraction of the text.
void BM_ColorVisibleWindow(benchmark::State& state) {
  const std::u16string& text = Script();
  const Language lang = Lang(state.range(1) != 0);
  const int start = static_cast<int>(text.size() * static_cast<size_t>(state.range(0)) / 100);
  for (auto _ : state) {
    auto w = ColorWindow(lang, std::u16string_view(text), start, start + 4000);
    benchmark::DoNotOptimize(w.styles.data());
  }
  state.SetLabel(std::string(state.range(1) ? "scope parsing" : "whole text tokenised") + ", window at " +
                 std::to_string(state.range(0)) + "%");
}
BENCHMARK(BM_ColorVisibleWindow)
    ->Args({0, 1})
    ->Args({50, 1})
    ->Args({99, 1})
    ->Args({0, 0})
    ->Args({99, 0})
    ->Unit(benchmark::kMicrosecond);

// Colouring everything: what a keystroke would cost without the window.
void BM_ColorWholeText(benchmark::State& state) {
  const std::u16string& text = Script();
  const Language lang = Lang(state.range(0) != 0);
  for (auto _ : state) {
    auto w = ColorWindow(lang, std::u16string_view(text), 0, static_cast<int>(text.size()));
    benchmark::DoNotOptimize(w.styles.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
}
BENCHMARK(BM_ColorWholeText)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
