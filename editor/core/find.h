// Find, replace and go-to over a text document, with the questions the user
// answers (wrap around, not found) behind an interface so that the dialogs
// ask them in message boxes and tests answer them from a script.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/core/document.h"
#include "editor/core/undo.h"

namespace kv::edit {

// Message texts of the searches.
std::u16string NotFoundText(std::u16string_view findText);  // "Cannot find the string '...'."
extern const char16_t kWrapAtEndText[];                     // asked at the end, searching down
extern const char16_t kWrapAtStartText[];                   // asked at the start, searching up

class Prompter {
 public:
  virtual ~Prompter() = default;
  // OK (true) or Cancel for a wrap question.
  virtual bool AskWrap(std::u16string_view text, std::u16string_view caption) = 0;
  virtual void NotFound(std::u16string_view text, std::u16string_view caption) = 0;
};

struct FindOptions {
  bool wholeWord = false;
  bool matchCase = false;
  bool down = true;
};

// The text a search starts with: the selection, else the word at the caret
// (empty when the caret is not in a word).
std::u16string InitialFindText(const TextDocument& doc, int caret);

// One dialog's search state over a document.
class Finder {
 public:
  Finder(TextDocument& doc, UndoBuffer* undo, int caret) : doc_(doc), undo_(undo), pos_(caret) {}

  // A search of the Find dialog (and of F3 / Shift+F3); true when a match
  // was selected.
  bool FindText(std::u16string_view what, const FindOptions& opt, Prompter& ask);
  // Find Next of the Replace dialog: always down.
  bool ReplaceFindNext(std::u16string_view what, const FindOptions& opt, Prompter& ask);
  // Replaces the selection when it is the find text, then finds the next.
  bool Replace(std::u16string_view what, std::u16string_view with, const FindOptions& opt, Prompter& ask);
  // Replaces every match in the whole text or in the selection; one undo
  // step takes them all back. Returns the number of replacements.
  int ReplaceAll(std::u16string_view what, std::u16string_view with, const FindOptions& opt, bool inSelection);

  int position() const { return pos_; }

 private:
  bool SelectionIs(std::u16string_view what, bool matchCase) const;
  void Select(int at, int len);

  TextDocument& doc_;
  UndoBuffer* undo_;
  int pos_;
};

// Go To: the position of the first character of line `n` (counted from 1);
// nothing when the field is empty or not a number (the caret stays).
std::optional<int> GoToLinePosition(const TextDocument& doc, std::u16string_view field);

// Histories of search and replacement texts: entries joined with LF, newest
// first, the current text first when it is saved.
constexpr size_t kHistoryEntries = 20;
constexpr size_t kFindTextMax = 255;
// Loads up to kHistoryEntries entries, skipping empty ones and `current`.
std::vector<std::u16string> LoadHistory(std::u16string_view value, std::u16string_view current);
// `current` first, then every entry that differs from it.
std::u16string SaveHistory(std::u16string_view current, const std::vector<std::u16string>& entries);

}  // namespace kv::edit
