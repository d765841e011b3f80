// The editor's own undo history. Every edit that goes through the control is
// recorded just before it happens (Push reads the selection the edit will
// replace); edits made by other roads (drag and drop, middle-button paste,
// commands of the edit window itself) are recorded after they happened
// (Recorded). Records of one compound edit form a group that one Undo or
// Redo step replays whole.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "editor/core/document.h"

namespace kv::edit {

namespace undo_kind {
constexpr uint8_t kDeletion = 0;
constexpr uint8_t kGroupStart = 1;  // the deletion that starts a group
constexpr uint8_t kGroupMore = 2;   // continues the group of the older records
constexpr uint8_t kInsertion = 4;
constexpr uint8_t kBackspace = 8;   // deletion before the caret
}  // namespace undo_kind

struct UndoRecord {
  uint8_t kind = 0;
  std::u16string text;  // without LF: the document's line break is one CR
  int position = 0;

  UndoRecord() = default;
  UndoRecord(uint8_t k, std::u16string_view t);
  bool IsInsertion() const { return (kind & undo_kind::kInsertion) != 0; }
};

class UndoBuffer {
 public:
  // More records than this and the oldest group is discarded.
  static constexpr size_t kLimit = 1000;

  explicit UndoBuffer(TextDocument* doc = nullptr) : doc_(doc) {}
  void SetDocument(TextDocument* doc) { doc_ = doc; }

  // Completes a record from the document's selection and adds it; called
  // before the edit is carried out.
  void Push(UndoRecord record);
  // Adds a record of an edit that has already happened at a known place
  // (an insertion of `text` at `pos`, or a deletion of `text` from `pos`).
  void Recorded(uint8_t kind, int pos, std::u16string_view text);
  // Marks the newest record as continuing the group of the older ones.
  void MarkNewestAsGroupMore();

  bool CanUndo() const { return current_ > 0; }
  bool CanRedo() const { return current_ < records_.size(); }
  void Undo();
  void Redo();
  void Clear();

  size_t size() const { return records_.size(); }
  // Records oldest first, and how many of them can be undone.
  const std::deque<UndoRecord>& records() const { return records_; }
  size_t current() const { return current_; }

 private:
  void Prepare();
  void Add(UndoRecord r);
  void ReplayBackward(const UndoRecord& r);
  void ReplayForward(const UndoRecord& r);

  TextDocument* doc_;
  std::deque<UndoRecord> records_;  // oldest first
  size_t current_ = 0;              // records_[current_ - 1] is the next to undo
};

}  // namespace kv::edit
