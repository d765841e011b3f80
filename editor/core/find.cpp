/*
 * Runs the searches and replacements of the find dialogs and converts their histories to and from
 * one string. A Finder keeps pos_, where its next search begins, and each successful search
 * selects the match and moves pos_ past it in the search direction. Replacements push undo records
 * before they change the text, because the undo buffer reads the selection to learn what is about
 * to be removed. The history functions hold no state and share the limits on entry count and
 * length.
 */
#include "editor/core/find.h"

#include <algorithm>
#include <optional>

#include "editor/core/chars.h"

namespace kv::edit {

const char16_t kWrapAtEndText[] =
    u"You have searched up to the end of the document.\nDo you want to continue the search from the beginnig of "
    u"the document ?";
const char16_t kWrapAtStartText[] =
    u"You have searched up to the beginning of the document.\nDo you want to continue the search from the end of "
    u"the document ?";

std::u16string NotFoundText(std::u16string_view findText) {
  return u"Cannot find the string '" + std::u16string(findText) + u"'.";
}

std::u16string InitialFindText(const TextDocument& doc, int caret) {
  int s = 0, e = 0;
  doc.GetSelection(&s, &e);
  if (e > s) return doc.GetText(s, e);
  const int len = doc.Length();
  caret = std::clamp(caret, 0, len);
  // A window of text around the caret is enough to find its word.
  const int from = std::max(0, caret - 256), to = std::min(len, caret + 256);
  const std::u16string t = doc.GetText(from, to);
  // Both ends start at the caret and move outwards, so a caret just behind a word still finds it.
  // A word reaching more than 256 units to one side is cut there.
  int a = caret - from, b = caret - from;
  while (a > 0 && IsWordChar(t[static_cast<size_t>(a - 1)])) --a;
  while (b < static_cast<int>(t.size()) && IsWordChar(t[static_cast<size_t>(b)])) ++b;
  return t.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

bool Finder::SelectionIs(std::u16string_view what, bool matchCase) const {
  int s = 0, e = 0;
  doc_.GetSelection(&s, &e);
  // Comparing lengths first avoids copying a large selection, and is valid without case too
  // because folding keeps the length.
  if (e - s != static_cast<int>(what.size())) return false;
  const std::u16string sel = doc_.GetText(s, e);
  return matchCase ? sel == what : FoldCase(sel) == FoldCase(what);
}

void Finder::Select(int at, int len) { doc_.SetSelection(at, at + len); }

bool Finder::FindText(std::u16string_view what, const FindOptions& opt, Prompter& ask) {
  if (what.empty()) return false;
  const SearchFlags flags{opt.matchCase, opt.wholeWord};
  const int len = static_cast<int>(what.size());
  int s = 0, e = 0;
  doc_.GetSelection(&s, &e);
  // A selected match is passed over: the search goes on from its far end,
  // so that a match right next to it is still found.
  const bool selected = SelectionIs(what, opt.matchCase);
  // The document may have become shorter since the last search.
  pos_ = std::clamp(pos_, 0, doc_.Length());
  if (opt.down) {
    if (selected) pos_ = e;
    int m = doc_.Find(what, pos_, doc_.Length(), true, flags);
    if (m < 0) {
      if (!ask.AskWrap(kWrapAtEndText, u"Find")) return false;
      // When a selected match moved pos_ to its end, this range includes that match, so a lone
      // match can be found again instead of being reported missing.
      m = doc_.Find(what, 0, pos_, true, flags);
      if (m < 0) {
        ask.NotFound(NotFoundText(what), u"Find");
        return false;
      }
    }
    Select(m, len);
    pos_ = m + len;
  } else {
    if (selected) pos_ = s;
    int m = doc_.Find(what, 0, pos_, false, flags);
    if (m < 0) {
      if (!ask.AskWrap(kWrapAtStartText, u"Find")) return false;
      m = doc_.Find(what, pos_, doc_.Length(), false, flags);
      if (m < 0) {
        ask.NotFound(NotFoundText(what), u"Find");
        return false;
      }
    }
    Select(m, len);
    // Searching up, the next range ends where this match begins, so the match is not found twice.
    pos_ = m;
  }
  return true;
}

// Ignores opt.down and, unlike FindText, does not look at the selection: it relies on pos_ alone
// to get past the previous match.
bool Finder::ReplaceFindNext(std::u16string_view what, const FindOptions& opt, Prompter& ask) {
  if (what.empty()) return false;
  const SearchFlags flags{opt.matchCase, opt.wholeWord};
  pos_ = std::clamp(pos_, 0, doc_.Length());
  int m = doc_.Find(what, pos_, doc_.Length(), true, flags);
  if (m < 0) {
    if (!ask.AskWrap(kWrapAtEndText, u"Replace")) return false;
    // The wrapped search takes the whole text, so a match lying across pos_ is found as well.
    m = doc_.Find(what, 0, doc_.Length(), true, flags);
    if (m < 0) {
      ask.NotFound(NotFoundText(what), u"Find");
      return false;
    }
  }
  Select(m, static_cast<int>(what.size()));
  pos_ = m + static_cast<int>(what.size());
  return true;
}

bool Finder::Replace(std::u16string_view what, std::u16string_view with, const FindOptions& opt, Prompter& ask) {
  if (what.empty()) return false;
  int s = 0, e = 0;
  doc_.GetSelection(&s, &e);
  if (e > s && SelectionIs(what, opt.matchCase)) {
    // Must come before the edit: with a selection, Push stores the removed text and the insertion
    // as one group, which a single undo reverts.
    if (undo_) undo_->Push(UndoRecord(undo_kind::kInsertion, with));
    doc_.ReplaceSelection(with);
    doc_.GetSelection(&s, &e);
    // Going on behind the new text keeps the search out of it, for example when "a" is replaced
    // with "aa".
    pos_ = e;
  }
  return ReplaceFindNext(what, opt, ask);
}

int Finder::ReplaceAll(std::u16string_view what, std::u16string_view with, const FindOptions& opt, bool inSelection) {
  if (what.empty()) return 0;
  const SearchFlags flags{opt.matchCase, opt.wholeWord};
  const int len = static_cast<int>(what.size());
  const int delta = static_cast<int>(with.size()) - len;
  int selStart = 0, selEnd = doc_.Length();
  if (inSelection) doc_.GetSelection(&selStart, &selEnd);
  int from = selStart;
  int count = 0;
  while (true) {
    // With a selection, a match counts while it begins inside it, even
    // when it runs on past the selection's (current) end.
    const int m = doc_.Find(what, from, doc_.Length(), true, flags);
    if (m < 0 || (inSelection && m >= selEnd)) break;
    Select(m, len);
    // Pushed while the match is still selected, so that the record takes its text. Two
    // replacements give group start, insertion, deletion, insertion, and the last is marked after
    // the loop to close the group.
    if (undo_) undo_->Push(UndoRecord(count == 0 ? undo_kind::kGroupStart : undo_kind::kDeletion, u""));
    doc_.Delete(m, m + len);
    // With the selection collapsed, Push records a plain insertion at m instead of opening another
    // group for replaced text.
    doc_.SetSelection(m, m);
    if (undo_) undo_->Push(UndoRecord(undo_kind::kInsertion, with));
    doc_.Insert(m, with);
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never end.
    from = m + static_cast<int>(with.size());
    // The selection's end follows the text: replacing "cat" with "mouse" moves an end of 10 to 12.
    selEnd += delta;
    ++count;
  }
  // Without a replacement the newest record belongs to an earlier edit and must not be marked.
  if (count > 0 && undo_) undo_->MarkNewestAsGroupMore();
  if (inSelection)
    doc_.SetSelection(selStart, selEnd);
  else if (count > 0)
    doc_.SetSelection(from, from);
  return count;
}

std::optional<int> GoToLinePosition(const TextDocument& doc, std::u16string_view field) {
  // Nine digits at most keep n within an int: 999999999 still fits.
  if (field.empty() || field.size() > 9) return std::nullopt;
  int n = 0;
  for (char16_t c : field) {
    if (c < u'0' || c > u'9') return std::nullopt;
    n = n * 10 + (c - u'0');
  }
  // Both 0 and 1 give the first line, and a number past the end gives the last line through
  // LineStart.
  return doc.LineStart(std::max(n, 1) - 1);
}

namespace {
// A stored history is read no further than its entries can reach.
constexpr size_t kHistoryMaxChars = kHistoryEntries * (kFindTextMax + 1);
}  // namespace

std::vector<std::u16string> LoadHistory(std::u16string_view value, std::u16string_view current) {
  std::vector<std::u16string> out;
  value = value.substr(0, std::min(value.size(), kHistoryMaxChars));
  size_t pos = 0;
  // The last piece has no LF after it; pos then becomes size + 1, which ends the loop.
  while (pos <= value.size() && out.size() < kHistoryEntries) {
    size_t lf = value.find(u'\n', pos);
    if (lf == std::u16string_view::npos) lf = value.size();
    std::u16string_view piece = value.substr(pos, lf - pos);
    if (!piece.empty() && piece.size() <= kFindTextMax && piece != current) out.emplace_back(piece);
    pos = lf + 1;
  }
  return out;
}

std::u16string SaveHistory(std::u16string_view current, const std::vector<std::u16string>& entries) {
  std::u16string r(current.substr(0, std::min(current.size(), kFindTextMax)));
  size_t count = r.empty() ? 0 : 1;
  for (const auto& e : entries) {
    if (count >= kHistoryEntries) break;
    // An LF inside an entry would split it in two on loading. With current "b", the entries "a",
    // "b", "c" are saved as "b\na\nc".
    if (e.empty() || e == current || e.find(u'\n') != std::u16string::npos) continue;
    if (!r.empty()) r.push_back(u'\n');
    r += e.substr(0, std::min(e.size(), kFindTextMax));
    ++count;
  }
  return r;
}

}  // namespace kv::edit
