// The text document over the control's wxStyledTextCtrl. The window keeps
// UTF-8 bytes with CR line breaks; the document counts UTF-16 units, so a
// line break counts 1 as the control's positions do. A snapshot of the text
// and the byte offset of every unit are rebuilt once after each change.
#pragma once
#include <wx/stc/stc.h>

#include <string>
#include <vector>

#include "editor/core/colorize.h"
#include "editor/core/document.h"

namespace kv::edit {

class StcDocument final : public TextDocument {
 public:
  explicit StcDocument(wxStyledTextCtrl* stc) : stc_(stc) {}

  int Length() const override;
  std::u16string GetText(int start, int end) const override;
  void Insert(int pos, std::u16string_view text) override;
  void Delete(int start, int end) override;
  void GetSelection(int* start, int* end) const override;
  void SetSelection(int start, int end) override;

  // Replaces the whole text (line breaks of any kind become CR).
  void SetAll(std::u16string_view text);
  // The whole text, valid until the next change.
  const std::u16string& Snapshot() const;
  // Called on every change of the window's text.
  void Invalidate() { valid_ = false; }
  // True while this document itself changes the window: such changes are
  // recorded by whoever asked for them, not by the window's watcher.
  bool Editing() const { return editing_ > 0; }

  int ToByte(int pos) const;
  int ToChar(int byte) const;
  // Gives the window's characters the styles of a coloured window.
  void ApplyStyles(const ColoredWindow& w);

 private:
  void Refresh() const;
  struct EditScope {
    explicit EditScope(int& n) : n_(n) { ++n_; }
    ~EditScope() { --n_; }
    int& n_;
  };

  wxStyledTextCtrl* stc_;
  int editing_ = 0;
  mutable bool valid_ = false;
  mutable std::u16string text_;
  // Byte offset of each unit and of the end; empty while the text is ASCII.
  mutable std::vector<int> byteOf_;
};

}  // namespace kv::edit
