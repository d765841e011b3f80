/*
 * Turns a language description and a text into one style byte per character of a window.
 * ColorWindow clamps the window, fills it with the plain style and then either tokenizes from the
 * start of the text or, with scope parsing on, tokenizes the content of each block that
 * FindScopeBlocks pairs up. Painting goes through Painter, which drops positions outside the
 * window, and a later paint overwrites an earlier one, so the order of paints decides the result.
 * Nothing is kept between calls; Language is only read while colouring, and its keyword set must
 * have been built beforehand.
 */
#include "editor/core/colorize.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "editor/core/chars.h"

namespace kv::edit {

// Pieces must be separated by LF alone: a CR would stay in the piece, and no scanned word contains
// one.
void Language::SetKeywords(std::u16string_view list) {
  keywords.clear();
  size_t pos = 0;
  // Without a further LF, lf becomes the size and pos ends one past it, which stops the loop. For
  // "a\nb" pos goes 0, 2, 4.
  while (pos <= list.size()) {
    size_t lf = list.find(u'\n', pos);
    if (lf == std::u16string_view::npos) lf = list.size();
    std::u16string piece(list.substr(pos, lf - pos));
    if (!caseSensitive) piece = FoldCase(piece);
    if (!piece.empty()) keywords.insert(std::move(piece));
    pos = lf + 1;
  }
}

void Language::SetComments(std::u16string_view text) {
  size_t lf = text.find(u'\n');
  if (lf == std::u16string_view::npos) return;
  commentOpen = std::u16string(text.substr(0, lf));
  commentClose = std::u16string(text.substr(lf + 1));
}

namespace {

size_t SkipWhitespaceRun(std::u16string_view t, size_t i) {
  size_t k = i;
  while (k < t.size() && ClassOf(t[k]) == CharClass::Space) ++k;
  return k - i;
}

class Painter {
 public:
  Painter(int base, std::vector<uint8_t>& styles) : base_(base), styles_(styles) {}
  // Takes text positions, end exclusive, and clips them to the window. With base 100 and 50
  // styles, painting 90 to 105 writes indexes 0 to 4.
  void operator()(int a, int b, uint8_t style) const {
    const int lo = std::max(a, base_);
    const int hi = std::min(b, base_ + static_cast<int>(styles_.size()));
    for (int p = lo; p < hi; ++p) styles_[static_cast<size_t>(p - base_)] = style;
  }

 private:
  int base_;
  std::vector<uint8_t>& styles_;
};

// Case-insensitive search for a delimiter. The first character is matched
// against its two cases directly: this scan runs over the whole text before
// the window on every keystroke.
size_t FindNoCase(std::u16string_view text, std::u16string_view what, size_t from) {
  // An empty `what` would make what[0] invalid, and `from` must be compared with the size before
  // the subtraction, which would wrap in size_t.
  if (what.empty() || from > text.size() || text.size() - from < what.size()) return std::u16string_view::npos;
  const char16_t lo = FoldCase(what[0]);
  const UChar32 up32 = u_toupper(lo);
  const char16_t up = up32 <= 0xFFFF ? static_cast<char16_t>(up32) : lo;
  // The last index where `what` still fits, which keeps text[i + k] inside the text.
  const size_t last = text.size() - what.size();
  for (size_t i = from; i <= last; ++i) {
    const char16_t c = text[i];
    if (c < 128 ? (c != lo && c != up) : FoldCase(c) != lo) continue;
    size_t k = 0;
    while (k < what.size() && FoldCase(text[i + k]) == FoldCase(what[k])) ++k;
    if (k == what.size()) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace

void ColorizeText(const Language& lang, std::u16string_view text, int start, int end, int base,
                  std::vector<uint8_t>& styles) {
  start = std::max(start, 0);
  end = std::min(end, static_cast<int>(text.size()));
  if (start >= end) return;
  // The searches below see only this slice, so a string or comment left open stops at `end`, for
  // instance at the close of its scope block.
  const std::u16string_view t = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  const size_t n = t.size();
  const Painter paintAt(base, styles);
  auto paint = [&](size_t a, size_t b, uint8_t s) { paintAt(start + static_cast<int>(a), start + static_cast<int>(b), s); };
  constexpr size_t npos = std::u16string_view::npos;

  // Starting as if after a space makes a digit at the very start of the range begin a number.
  CharClass prev = CharClass::Space;
  std::u16string word;
  std::u16string run;  // the current punctuation run
  bool number = false;

  auto isKeyword = [&](const std::u16string& w) {
    if (lang.keywords.empty()) return false;
    return lang.keywords.count(lang.caseSensitive ? w : FoldCase(w)) > 0;
  };

  // The comment check after a punctuation character at i.
  auto commentCheck = [&](size_t& i) {
    if (!lang.singleLineComment.empty() && run == lang.singleLineComment) {
      // i is on the delimiter's last character: for "//" at 4 and 5, i is 5 and from is 5 + 1 - 2
      // = 4.
      const size_t from = i + 1 - lang.singleLineComment.size();
      size_t cr = t.find(u'\r', i + 1);
      if (cr == npos) cr = n;
      paint(from, cr, kComment);
      i = cr;  // the CR itself is not examined
      run.clear();
    } else if (!lang.commentOpen.empty() && run == lang.commentOpen) {
      const size_t from = i + 1 - lang.commentOpen.size();
      // The close delimiter is searched after the open one, so that "/*/"
      // does not close itself.
      size_t close = t.find(lang.commentClose, i + 1);
      // An unclosed comment runs to the end of the range. An empty close delimiter is found at i +
      // 1 with length 0, so last is i and only the open delimiter is painted.
      size_t last = close == npos ? n - 1 : std::max(i, close + lang.commentClose.size() - 1);
      paint(from, last + 1, kComment);
      i = last;
      run.clear();
    }
  };

  // The extra round at i == n acts as a space after the text, so a word or number that ends with
  // the range is still painted.
  for (size_t i = 0; i <= n; ++i) {
    const char16_t ch = i < n ? t[i] : u' ';
    const CharClass c = i < n ? ClassOf(ch) : CharClass::Space;
    if (IsSeparator(c)) {
      // Skipping is allowed only when no word is pending. On the first space after a word i must
      // stay put, since the word is painted as the characters just before i.
      if (prev == CharClass::Space) {
        size_t len = SkipWhitespaceRun(t, i);
        if (len > 0) i += len - 1;
      }
      if (prev == CharClass::Letter || (prev == CharClass::Digit && !number)) {
        // A word that begins with a letter ends here (letters followed by
        // digits are still one word).
        if (isKeyword(word)) paint(i - word.size(), i, kKeyword);
        word.clear();
      } else if (prev == CharClass::Digit) {
        paint(i - word.size(), i, kNumber);
        word.clear();
      } else if (prev == CharClass::Punct && c != CharClass::Punct) {
        run.clear();
      }
      if (c == CharClass::Punct) {
        // Attribute delimiters pair by index: with opens "[<" and closes "]>", '<' gives k = 1 and
        // looks for '>'.
        const size_t k = lang.attributeOpen.find(ch);
        if (!lang.stringDelims.empty() && lang.stringDelims.find(ch) != npos) {
          // The same character closes the string, unless a backslash stands right before it. The
          // search starts at i + 1, so close - 1 is never below i.
          size_t close = t.find(ch, i + 1);
          while (close != npos && t[close - 1] == u'\\') close = t.find(ch, close + 1);
          const size_t last = close == npos ? n - 1 : close;
          paint(i, last + 1, kString);
          i = last;
          run.clear();
          commentCheck(i);
        } else if (!lang.attributeOpen.empty() && !lang.attributeClose.empty() && k != npos) {
          if (k < lang.attributeClose.size()) {
            size_t close = t.find(lang.attributeClose[k], i);
            // Without a close the character keeps its earlier style and is not tried as an
            // operator.
            if (close != npos) {
              paint(i, close + 1, kAttribute);
              i = close;
            }
          }
          run.clear();
          commentCheck(i);
        } else {
          if (lang.operators.find(ch) != npos) paint(i, i + 1, kOperator);
          run.push_back(ch);
          commentCheck(i);
        }
      }
    } else if (c == CharClass::Letter) {
      word.push_back(ch);
      run.clear();
    } else if (c == CharClass::Digit) {
      // The flag is set by the first digit after a separator or letter, and later digits keep it:
      // "12" is a number, "x12" a word. "12ab" ends on a letter, so it goes to the keyword test
      // whatever the flag says.
      if (IsSeparator(prev))
        number = true;
      else if (prev == CharClass::Letter)
        number = false;
      word.push_back(ch);
      run.clear();
    }
    // After a jump over a string, comment or attribute, c is still the Punct that began it, so the
    // next character starts a new token.
    prev = c;
  }
}

// Blocks do not nest, and delimiters count even inside strings and comments. In "{a{b}c}" the open
// at 0 pairs with the close at 4, closeEnd is 5, and the last brace belongs to no block.
std::vector<ScopeBlock> FindScopeBlocks(const Language& lang, std::u16string_view text, int winStart, int winEnd) {
  std::vector<ScopeBlock> blocks;
  const std::u16string& open = lang.scopeOpen;
  const std::u16string& close = lang.scopeClose;
  // An empty delimiter would be found everywhere and never move the search.
  if (open.empty() || close.empty()) return blocks;
  size_t pos = 0;
  while (true) {
    const size_t s1 = FindNoCase(text, open, pos);
    if (s1 == std::u16string_view::npos || static_cast<int>(s1) > winEnd) break;
    // The close delimiter is searched after the open one and the next block
    // after the close, so that equal or overlapping delimiters pair up.
    const size_t s2 = FindNoCase(text, close, s1 + open.size());
    // An open delimiter without a close forms no block and ends the search.
    if (s2 == std::u16string_view::npos) break;
    const size_t e2 = s2 + close.size();
    // Every block that reaches into the window, also one that covers it.
    if (static_cast<int>(s1) <= winEnd && static_cast<int>(e2) >= winStart)
      blocks.push_back({static_cast<int>(s1), static_cast<int>(s2), static_cast<int>(e2)});
    pos = e2;
  }
  return blocks;
}

ColoredWindow ColorWindow(const Language& lang, const TextDocument& doc, int winStart, int winEnd) {
  if (auto* mem = dynamic_cast<const MemoryDocument*>(&doc)) return ColorWindow(lang, std::u16string_view(mem->str()), winStart, winEnd);
  const std::u16string text = doc.Text();
  // The view points into `text`, which lives until the call returns; the result holds only styles.
  return ColorWindow(lang, std::u16string_view(text), winStart, winEnd);
}

ColoredWindow ColorWindow(const Language& lang, std::u16string_view text, int winStart, int winEnd) {
  const int len = static_cast<int>(text.size());
  winStart = std::clamp(winStart, 0, len);
  // winStart must be clamped first because it is the lower bound here. A reversed window becomes
  // empty, so the size computed below cannot be negative.
  winEnd = std::clamp(winEnd, winStart, len);
  ColoredWindow w;
  w.start = winStart;
  w.styles.assign(static_cast<size_t>(winEnd - winStart), kPlain);
  if (winEnd == winStart) return w;
  // Tokens are read a little past the window so that a word cut by the
  // window's edge is still seen whole.
  const int tokEnd = std::min(len, winEnd + 64);
  if (!lang.scopeParsing) {
    // Scanning starts at 0 because a comment or string opened far above may still cover the
    // window. The cost therefore grows with the window's position.
    ColorizeText(lang, text, 0, tokEnd, winStart, w.styles);
    return w;
  }
  const Painter paint(winStart, w.styles);
  for (const ScopeBlock& b : FindScopeBlocks(lang, text, winStart, winEnd)) {
    // Painted before the tokens, so whatever they leave untouched in the block keeps kScope. For
    // "{if}" at 10, this covers 10 to 13 and the tokenizer then reads 11 and 12.
    paint(b.open, b.closeEnd, kScope);
    ColorizeText(lang, text, b.open + static_cast<int>(lang.scopeOpen.size()), std::min(b.close, tokEnd), winStart,
                 w.styles);
  }
  return w;
}

// Run starts are text positions: styles 0, 0, 2 in a window starting at 5 give (5, 2, 0) and (7,
// 1, 2).
std::vector<StyleRun> Runs(const ColoredWindow& w) {
  std::vector<StyleRun> r;
  for (size_t i = 0; i < w.styles.size(); ++i) {
    if (!r.empty() && r.back().style == w.styles[i])
      ++r.back().length;
    else
      r.push_back({w.start + static_cast<int>(i), 1, w.styles[i]});
  }
  return r;
}

int VisibleCount(int visibleStart, int count, int storyLength) {
  // At the top, a count of 10 becomes 500 for a text of 500 characters and 16384 for one of 50000;
  // a text of 32 or fewer keeps its count.
  if (count < 32 && visibleStart == 0 && storyLength > 32) return std::min(storyLength, 16384);
  return count;
}

}  // namespace kv::edit
