// The text document the editor's colouring, undo buffer and searches work
// on. Positions count UTF-16 code units, and a line break is one CR: the
// same positions as the control's own selection (SetSel) uses. The control
// gives an adapter over its window; tests use MemoryDocument.
#pragma once
#include <string>
#include <string_view>

namespace kv::edit {

struct SearchFlags {
  bool matchCase = false;
  bool wholeWord = false;
};

class TextDocument {
 public:
  virtual ~TextDocument() = default;
  virtual int Length() const = 0;
  // Text of [start, end), clamped to the document.
  virtual std::u16string GetText(int start, int end) const = 0;
  virtual void Insert(int pos, std::u16string_view text) = 0;
  virtual void Delete(int start, int end) = 0;
  virtual void GetSelection(int* start, int* end) const = 0;
  virtual void SetSelection(int start, int end) = 0;

  // Replaces the selection with `text` and leaves the caret after it.
  void ReplaceSelection(std::u16string_view text);
  // The whole text.
  std::u16string Text() const { return GetText(0, Length()); }
  // First match of `what` inside [start, end): forward gives the lowest
  // match, backward the highest; -1 when there is none or `what` is empty.
  int Find(std::u16string_view what, int start, int end, bool forward, SearchFlags flags) const;
  // 0-based line of a position, and the position of a line's first character.
  int LineOf(int pos) const;
  int LineStart(int line) const;
  int LineCount() const;
};

// A document held in memory, with CR line breaks.
class MemoryDocument final : public TextDocument {
 public:
  MemoryDocument() = default;
  // Line breaks of any kind (CR LF, LF, CR) become CR.
  explicit MemoryDocument(std::u16string_view text);
  int Length() const override { return static_cast<int>(text_.size()); }
  std::u16string GetText(int start, int end) const override;
  void Insert(int pos, std::u16string_view text) override;
  void Delete(int start, int end) override;
  void GetSelection(int* start, int* end) const override;
  void SetSelection(int start, int end) override;
  const std::u16string& str() const { return text_; }

 private:
  std::u16string text_;
  int selStart_ = 0, selEnd_ = 0;
};

// CR LF and lone LF become CR: the document's own line breaks.
std::u16string NormalizeLineBreaks(std::u16string_view text);
// Every CR becomes CR LF: the form the control's Text property gives.
std::u16string ToCrLf(std::u16string_view text);
// Simple case folding of one UTF-16 unit (lower case).
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view s);

}  // namespace kv::edit
