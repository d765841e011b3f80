// Syntax colouring as a pure function: the language settings and a document
// in, one style per character of the window to colour out. The control only
// applies the styles to its window.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "editor/core/document.h"

namespace kv::edit {

// Style of a character; the control maps each to a back and a fore colour.
enum Style : uint8_t {
  kPlain = 0,
  kScope = 1,
  kKeyword = 2,
  kOperator = 3,
  kComment = 4,
  kString = 5,
  kNumber = 6,
  kAttribute = 7,
  kStyleCount = 8,
};

struct Language {
  bool scopeParsing = true;
  bool caseSensitive = true;
  std::u16string scopeOpen = u"{";
  std::u16string scopeClose = u"}";
  // Folded when the keyword list was set (see SetKeywords).
  std::unordered_set<std::u16string> keywords;
  std::u16string operators = u"+-*/<>=";
  std::u16string commentOpen = u"/*";
  std::u16string commentClose = u"*/";
  std::u16string singleLineComment = u"//";
  std::u16string stringDelims = u"\"#";
  std::u16string attributeOpen = u"[";
  std::u16string attributeClose = u"]";

  // Rebuilds the keyword set from an LF-separated list; pieces are
  // lower-cased when the language is not case sensitive at this moment.
  void SetKeywords(std::u16string_view list);
  // Splits "open LF close"; without an LF both delimiters stay.
  void SetComments(std::u16string_view text);
};

// Colours [start, end) of `text` into `styles` (indexed from `base`: the
// style of text position p is styles[p - base]); positions outside
// [base, base + styles.size()) are not written. Only tokens are written;
// the caller lays the plain style first.
void ColorizeText(const Language& lang, std::u16string_view text, int start, int end, int base,
                  std::vector<uint8_t>& styles);

// A scope block: [open, closeEnd) with its content [open + len, close).
struct ScopeBlock {
  int open;
  int close;
  int closeEnd;
};
// The scope blocks of `text` that touch [winStart, winEnd], paired from the
// start of the text (delimiters compared ignoring case). Empty delimiters
// form no block.
std::vector<ScopeBlock> FindScopeBlocks(const Language& lang, std::u16string_view text, int winStart, int winEnd);

// The window to colour and its styles.
struct ColoredWindow {
  int start = 0;
  std::vector<uint8_t> styles;
};
// Colours the window [winStart, winEnd) of the document: plain first, then
// scope blocks and their tokens (or the whole text's tokens with scope
// parsing off). Tokens that start inside the window and run past it are cut
// at the window's end; what lies before the window is read only as far as a
// token or block that reaches into it needs.
ColoredWindow ColorWindow(const Language& lang, std::u16string_view text, int winStart, int winEnd);
ColoredWindow ColorWindow(const Language& lang, const TextDocument& doc, int winStart, int winEnd);

// The number of characters to colour from the first visible one: a view
// that is not laid out yet (fewer than 32 visible characters at the top of
// a longer text) gets the first 16384 characters.
int VisibleCount(int visibleStart, int count, int storyLength);

// Style runs of a window, for the control and tests: (start, length, style).
struct StyleRun {
  int start;
  int length;
  uint8_t style;
  bool operator==(const StyleRun&) const = default;
};
std::vector<StyleRun> Runs(const ColoredWindow& w);

}  // namespace kv::edit
