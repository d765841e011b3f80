/*
 * Implements searching, line counting and replacing once for any text document, using only its
 * virtual primitives, and supplies the in-memory document. Find copies the range it needs through
 * GetText and tests candidates in that copy, while the line methods count CR characters, so they
 * depend on line breaks having been normalised. The memory document keeps its selection ordered
 * and inside the text as edits move it.
 */
#include "editor/core/document.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "editor/core/chars.h"

namespace kv::edit {

char16_t FoldCase(char16_t c) {
  if (c < 128) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Half of a surrogate pair has no case of its own, so characters beyond 16 bits stay unfolded
  // and match only exactly.
  if (U16_IS_SURROGATE(c)) return c;
  UChar32 l = u_tolower(c);
  // A lower-case form that needs more than one unit is refused, so folding keeps the length of a
  // string and positions stay comparable.
  return l <= 0xFFFF ? static_cast<char16_t>(l) : c;
}

std::u16string FoldCase(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = FoldCase(c);
  return r;
}

std::u16string NormalizeLineBreaks(std::u16string_view text) {
  std::u16string r;
  r.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r') {
      r.push_back(u'\r');
      // The LF of a pair is skipped here, so "a\r\n\nb" becomes "a\r\rb": two breaks, not three.
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (c == u'\n') {
      r.push_back(u'\r');
    } else {
      r.push_back(c);
    }
  }
  return r;
}

std::u16string ToCrLf(std::u16string_view text) {
  std::u16string r;
  r.reserve(text.size() + text.size() / 16);
  for (char16_t c : text) {
    r.push_back(c);
    if (c == u'\r') r.push_back(u'\n');
  }
  return r;
}

void TextDocument::ReplaceSelection(std::u16string_view text) {
  int s = 0, e = 0;
  // Read before the edits, because Delete and Insert may move the selection; the caret is then set
  // from s.
  GetSelection(&s, &e);
  if (e > s) Delete(s, e);
  Insert(s, text);
  int caret = s + static_cast<int>(text.size());
  SetSelection(caret, caret);
}

namespace {
// The caller must ensure that at + what.size() stays within hay, since the folded comparison
// indexes without a check.
bool Matches(std::u16string_view hay, size_t at, std::u16string_view what, bool matchCase) {
  if (matchCase) return hay.compare(at, what.size(), what) == 0;
  for (size_t k = 0; k < what.size(); ++k)
    if (FoldCase(hay[at + k]) != FoldCase(what[k])) return false;
  return true;
}
}  // namespace

int TextDocument::Find(std::u16string_view what, int start, int end, bool forward, SearchFlags flags) const {
  const int len = Length();
  start = std::clamp(start, 0, len);
  end = std::clamp(end, 0, len);
  // Also rejects a reversed range, so n - m below cannot wrap around as an unsigned value.
  if (what.empty() || end - start < static_cast<int>(what.size())) return -1;
  // One character of context on each side decides whole words.
  const int ctxStart = start > 0 ? start - 1 : 0;
  const int ctxEnd = end < len ? end + 1 : len;
  const std::u16string hay = GetText(ctxStart, ctxEnd);
  const size_t off = static_cast<size_t>(start - ctxStart);
  const size_t n = static_cast<size_t>(end - start);
  const size_t m = what.size();
  auto ok = [&](size_t i) {
    if (!Matches(hay, off + i, what, flags.matchCase)) return false;
    if (!flags.wholeWord) return true;
    size_t a = off + i, b = off + i + m;
    // An edge fails only when both its sides are word characters: "cat" is refused in "concat",
    // but "(x" is accepted after "f".
    if (a > 0 && IsWordChar(hay[a - 1]) && IsWordChar(hay[a])) return false;
    if (b < hay.size() && IsWordChar(hay[b]) && IsWordChar(hay[b - 1])) return false;
    return true;
  };
  if (forward) {
    for (size_t i = 0; i + m <= n; ++i)
      if (ok(i)) return start + static_cast<int>(i);
  } else {
    // The test comes before the decrement, so i runs from n - m down to 0: with n = 5 and m = 2 it
    // visits 3, 2, 1, 0.
    for (size_t i = n - m + 1; i-- > 0;)
      if (ok(i)) return start + static_cast<int>(i);
  }
  return -1;
}

int TextDocument::LineOf(int pos) const {
  pos = std::clamp(pos, 0, Length());
  const std::u16string t = GetText(0, pos);
  return static_cast<int>(std::count(t.begin(), t.end(), u'\r'));
}

int TextDocument::LineStart(int line) const {
  if (line <= 0) return 0;
  const std::u16string t = Text();
  int seen = 0;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == u'\r' && ++seen == line) return static_cast<int>(i + 1);
  // Past the last line: the start of the last line.
  size_t last = t.rfind(u'\r');
  return last == std::u16string::npos ? 0 : static_cast<int>(last + 1);
}

int TextDocument::LineCount() const {
  const std::u16string t = Text();
  return 1 + static_cast<int>(std::count(t.begin(), t.end(), u'\r'));
}

MemoryDocument::MemoryDocument(std::u16string_view text) : text_(NormalizeLineBreaks(text)) {}

std::u16string MemoryDocument::GetText(int start, int end) const {
  start = std::clamp(start, 0, Length());
  // Using start as the lower bound turns a reversed range into an empty one.
  end = std::clamp(end, start, Length());
  return text_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

void MemoryDocument::Insert(int pos, std::u16string_view text) {
  pos = std::clamp(pos, 0, Length());
  text_.insert(static_cast<size_t>(pos), text);
  const int n = static_cast<int>(text.size());
  // Selection ends move with the text as an edit window moves them.
  if (selStart_ >= pos) selStart_ += n;
  if (selEnd_ >= pos) selEnd_ += n;
}

void MemoryDocument::Delete(int start, int end) {
  start = std::clamp(start, 0, Length());
  end = std::clamp(end, start, Length());
  text_.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
  // Past the deleted range a position shifts left, and inside it falls back to start: deleting [2,
  // 5) moves 7 to 4 and 3 to 2.
  auto adj = [&](int& p) {
    if (p >= end)
      p -= end - start;
    else if (p > start)
      p = start;
  };
  adj(selStart_);
  adj(selEnd_);
}

void MemoryDocument::GetSelection(int* start, int* end) const {
  *start = selStart_;
  *end = selEnd_;
}

void MemoryDocument::SetSelection(int start, int end) {
  start = std::clamp(start, 0, Length());
  end = std::clamp(end, 0, Length());
  selStart_ = std::min(start, end);
  selEnd_ = std::max(start, end);
}

}  // namespace kv::edit
