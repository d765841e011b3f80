/*
 * Translates between the UTF-16 positions of the editor's core and the UTF-8 bytes of the window.
 * Reads first call Refresh, which rebuilds the text and the offset table if a change has made them
 * stale; ToByte and ToChar then convert through that table. Edits convert their positions before
 * they touch the window and mark the snapshot stale afterwards. While an edit runs, a counter
 * tells the window's watcher that the change is the document's own.
 */
#include "editor/control/stc_document.h"

#include <algorithm>

#include "platform/com/bstr.h"

namespace kv::edit {

// Decodes the window's bytes once per change. For "aé" followed by U+1F600 the seven bytes give
// four units and the table {0, 1, 3, 7, 7}: one entry per unit and one for the end.
void StcDocument::Refresh() const {
  if (valid_) return;
  const int n = stc_->GetLength();
  const char* p = n > 0 ? stc_->GetCharacterPointer() : "";
  text_.clear();
  byteOf_.clear();
  text_.reserve(static_cast<size_t>(n));
  bool ascii = true;
  for (int i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(p[i]) < 0x80;
  // In pure ASCII a unit's index is its byte offset, so the table stays empty, which the
  // converters take as "no conversion needed".
  if (ascii) {
    text_.assign(p, p + n);
    valid_ = true;
    return;
  }
  byteOf_.reserve(static_cast<size_t>(n) + 1);
  int i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    int len = 1;
    // Stands for a byte that starts no complete sequence, such as a stray continuation byte; it is
    // consumed alone, so the loop still advances.
    uint32_t cp = 0xFFFD;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < n) {
      len = 2;
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3Fu);
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
      len = 3;
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(p[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(p[i + 2]) & 0x3Fu);
    } else if ((c & 0xF8) == 0xF0 && i + 3 < n) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(p[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(p[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(p[i + 3]) & 0x3Fu);
    }
    if (cp >= 0x10000) {
      // The pair's first unit owns the four bytes; a position between the
      // two units lies after the character.
      cp -= 0x10000;
      text_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      byteOf_.push_back(i);
      text_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      byteOf_.push_back(i + len);
    } else {
      text_.push_back(static_cast<char16_t>(cp));
      byteOf_.push_back(i);
    }
    i += len;
  }
  // The end entry lets ToByte convert the position after the last unit and gives ApplyStyles the
  // last unit's byte count.
  byteOf_.push_back(n);
  valid_ = true;
}

const std::u16string& StcDocument::Snapshot() const {
  Refresh();
  return text_;
}

int StcDocument::Length() const {
  Refresh();
  return static_cast<int>(text_.size());
}

int StcDocument::ToByte(int pos) const {
  Refresh();
  pos = std::clamp(pos, 0, static_cast<int>(text_.size()));
  return byteOf_.empty() ? pos : byteOf_[static_cast<size_t>(pos)];
}

int StcDocument::ToChar(int byte) const {
  Refresh();
  if (byteOf_.empty()) return std::clamp(byte, 0, static_cast<int>(text_.size()));
  // Finds the last unit that starts at or before the byte. With the table {0, 1, 3, 7, 7}, byte 2
  // lies inside the second character and gives position 1.
  auto it = std::upper_bound(byteOf_.begin(), byteOf_.end(), byte);
  if (it == byteOf_.begin()) return 0;
  return static_cast<int>(it - byteOf_.begin()) - 1;
}

std::u16string StcDocument::GetText(int start, int end) const {
  Refresh();
  const int len = static_cast<int>(text_.size());
  start = std::clamp(start, 0, len);
  // Clamped against the already clamped start, so an end before the start gives an empty string.
  end = std::clamp(end, start, len);
  return text_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

void StcDocument::Insert(int pos, std::u16string_view text) {
  if (text.empty()) return;
  EditScope scope(editing_);
  const std::string utf8 = kv::Utf16ToUtf8(NormalizeLineBreaks(text));
  stc_->InsertTextRaw(ToByte(pos), utf8.c_str());
  valid_ = false;
}

void StcDocument::Delete(int start, int end) {
  const int b0 = ToByte(start), b1 = ToByte(end);
  // Compared in bytes, which also catches a range that holds just the second half of a surrogate
  // pair: it owns no bytes.
  if (b1 <= b0) return;
  EditScope scope(editing_);
  stc_->DeleteRange(b0, b1 - b0);
  valid_ = false;
}

void StcDocument::GetSelection(int* start, int* end) const {
  *start = ToChar(stc_->GetSelectionStart());
  *end = ToChar(stc_->GetSelectionEnd());
}

void StcDocument::SetSelection(int start, int end) { stc_->SetSelection(ToByte(start), ToByte(end)); }

void StcDocument::SetAll(std::u16string_view text) {
  EditScope scope(editing_);
  const std::string utf8 = kv::Utf16ToUtf8(NormalizeLineBreaks(text));
  // A read-only (disabled) window refuses edits, but the host's text must
  // land whatever the enabled state.
  const bool readOnly = stc_->GetReadOnly();
  if (readOnly) stc_->SetReadOnly(false);
  stc_->ClearAll();
  stc_->AddTextRaw(utf8.c_str(), static_cast<int>(utf8.size()));
  if (readOnly) stc_->SetReadOnly(true);
  // The old selection means nothing in the new text, so the caret goes to the start.
  stc_->SetSelection(0, 0);
  valid_ = false;
}

// The window wants one style per byte, the colouring gives one per unit, so each style is repeated
// over its unit's bytes: twice for "é", four times for a pair's first unit and not at all for its
// second. The coloured window must lie within the current text, since the table is indexed without
// a check.
void StcDocument::ApplyStyles(const ColoredWindow& w) {
  if (w.styles.empty()) return;
  Refresh();
  const int b0 = ToByte(w.start);
  const int b1 = ToByte(w.start + static_cast<int>(w.styles.size()));
  std::vector<char> bytes;
  bytes.reserve(static_cast<size_t>(b1 - b0));
  if (byteOf_.empty()) {
    for (uint8_t s : w.styles) bytes.push_back(static_cast<char>(s));
  } else {
    for (size_t i = 0; i < w.styles.size(); ++i) {
      const size_t u = static_cast<size_t>(w.start) + i;
      for (int b = byteOf_[u]; b < byteOf_[u + 1]; ++b) bytes.push_back(static_cast<char>(w.styles[i]));
    }
  }
  if (bytes.empty()) return;
  stc_->StartStyling(b0);
  stc_->SetStyleBytes(static_cast<int>(bytes.size()), bytes.data());
}

}  // namespace kv::edit
