#include "editor/core/undo.h"

#include <algorithm>

namespace kv::edit {

using namespace undo_kind;

namespace {
std::u16string WithoutLf(std::u16string_view t) {
  std::u16string r;
  r.reserve(t.size());
  for (char16_t c : t)
    if (c != u'\n') r.push_back(c);
  return r;
}
}  // namespace

UndoRecord::UndoRecord(uint8_t k, std::u16string_view t) : kind(k), text(WithoutLf(t)) {}

void UndoBuffer::Prepare() {
  // At the limit the oldest group goes whole: dropping only its start would
  // leave records that an undo could never finish.
  if (records_.size() > kLimit) {
    // A group runs from its start record to the record that continues it.
    size_t drop = 1;
    if (records_[0].kind & kGroupStart) {
      size_t j = 1;
      while (j < records_.size() && !(records_[j].kind & kGroupMore)) ++j;
      if (j < records_.size()) drop = j + 1;
    }
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
    current_ = current_ > drop ? current_ - drop : 0;
  }
  // What was undone can no longer be redone.
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(current_), records_.end());
}

void UndoBuffer::Add(UndoRecord r) {
  r.text = WithoutLf(r.text);
  records_.push_back(std::move(r));
  current_ = records_.size();
}

void UndoBuffer::Push(UndoRecord record) {
  if (!doc_) return;
  Prepare();
  int s = 0, e = 0;
  doc_->GetSelection(&s, &e);
  if (s == e) {
    record.position = s;
    if (!record.IsInsertion()) {
      if (record.kind & kBackspace) {
        if (s == 0) return;  // nothing before the caret
        --record.position;
      }
      record.text = doc_->GetText(record.position, record.position + 1);
    }
  } else if (record.IsInsertion()) {
    UndoRecord replaced;
    replaced.kind = kGroupStart;
    replaced.text = doc_->GetText(s, e);
    replaced.position = s;
    Add(std::move(replaced));
    record.kind |= kGroupMore;
    record.position = s;
  } else {
    // The record holds exactly what the deletion removes, line breaks too.
    record.position = s;
    record.text = doc_->GetText(s, e);
  }
  Add(std::move(record));
}

void UndoBuffer::Recorded(uint8_t kind, int pos, std::u16string_view text) {
  Prepare();
  UndoRecord r(kind, text);
  r.position = pos;
  Add(std::move(r));
}

void UndoBuffer::MarkNewestAsGroupMore() {
  if (!records_.empty()) records_.back().kind |= kGroupMore;
}

void UndoBuffer::ReplayBackward(const UndoRecord& r) {
  if (r.IsInsertion())
    doc_->Delete(r.position, r.position + static_cast<int>(r.text.size()));
  else
    doc_->Insert(r.position, r.text);
}

void UndoBuffer::ReplayForward(const UndoRecord& r) {
  if (r.IsInsertion()) {
    doc_->Insert(r.position, r.text);
    const int end = r.position + static_cast<int>(r.text.size());
    doc_->SetSelection(end, end);
  } else {
    doc_->Delete(r.position, r.position + static_cast<int>(r.text.size()));
  }
}

void UndoBuffer::Undo() {
  if (!doc_ || !CanUndo()) return;
  const bool group = (records_[current_ - 1].kind & kGroupMore) != 0;
  int caret = 0;
  while (current_ > 0) {
    const UndoRecord& r = records_[--current_];
    ReplayBackward(r);
    caret = r.position;
    // A group ends at its start record; the oldest record ends it too.
    if (!group || (r.kind & kGroupStart)) break;
  }
  doc_->SetSelection(caret, caret);
}

void UndoBuffer::Redo() {
  if (!doc_ || !CanRedo()) return;
  const bool group = (records_[current_].kind & kGroupStart) != 0;
  int caret = 0;
  bool first = true;
  while (current_ < records_.size()) {
    const UndoRecord& r = records_[current_++];
    ReplayForward(r);
    caret = r.position;
    // A group ends with the record that continues it; the newest record
    // ends it too.
    if (!group || (!first && (r.kind & kGroupMore))) break;
    first = false;
  }
  doc_->SetSelection(caret, caret);
}

void UndoBuffer::Clear() {
  records_.clear();
  current_ = 0;
}

}  // namespace kv::edit
