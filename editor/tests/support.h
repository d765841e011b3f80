// Helpers of the editor's core tests: edits made the way the control makes
// them (record first, then edit), and styles written as one letter each.
#pragma once
#include <string>

#include "editor/core/colorize.h"
#include "editor/core/undo.h"

namespace kv::edit::test {

// '.' plain, S scope, K keyword, O operator, C comment, T string, N number,
// A attribute.
inline std::string StyleLetters(const ColoredWindow& w) {
  static const char kLetters[] = ".SKOCTNA";
  std::string r;
  for (uint8_t s : w.styles) r.push_back(s < kStyleCount ? kLetters[s] : '?');
  return r;
}

inline std::string Colour(const Language& lang, std::u16string_view text) {
  return StyleLetters(ColorWindow(lang, text, 0, static_cast<int>(text.size())));
}

// Typing, Enter, Backspace, Delete and paste as the control records them.
struct Editor {
  MemoryDocument doc;
  UndoBuffer undo{&doc};

  explicit Editor(std::u16string_view text = u"") : doc(text) {}
  void Type(std::u16string_view text) {
    for (char16_t c : text) {
      undo.Push(UndoRecord(undo_kind::kInsertion, std::u16string(1, c)));
      doc.ReplaceSelection(std::u16string(1, c));
    }
  }
  void Paste(std::u16string_view text) {
    undo.Push(UndoRecord(undo_kind::kInsertion, text));
    doc.ReplaceSelection(NormalizeLineBreaks(text));
  }
  void Backspace() {
    undo.Push(UndoRecord(undo_kind::kBackspace, u""));
    int s, e;
    doc.GetSelection(&s, &e);
    if (s == e && s > 0) --s;
    doc.Delete(s, e);
  }
  void Select(int s, int e) { doc.SetSelection(s, e); }
  std::u16string Text() const { return doc.str(); }
};

}  // namespace kv::edit::test
