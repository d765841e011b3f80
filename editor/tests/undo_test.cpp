#include <gtest/gtest.h>

#include <set>

#include "editor/core/find.h"
#include "editor/core/undo.h"
#include "editor/tests/support.h"

namespace kv::edit {
namespace {

using test::Editor;
using namespace undo_kind;

TEST(Undo, TypingUndoesAndRedoesInOrder) {
  Editor ed;
  ed.Type(u"ab");
  ASSERT_TRUE(ed.undo.CanUndo());
  EXPECT_FALSE(ed.undo.CanRedo());
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"a");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"");
  EXPECT_FALSE(ed.undo.CanUndo());
  ed.undo.Undo();  // nothing left: no effect
  ed.undo.Redo();
  EXPECT_EQ(ed.Text(), u"a");
  ed.undo.Redo();
  EXPECT_EQ(ed.Text(), u"ab");
  EXPECT_FALSE(ed.undo.CanRedo());
  int s, e;
  ed.doc.GetSelection(&s, &e);
  EXPECT_EQ(s, 1);  // the caret goes to the start of the replayed range
}

TEST(Undo, TypingOverASelectionIsOneStep) {
  Editor ed(u"say hello now");
  ed.Select(4, 9);
  ed.Type(u"x");
  EXPECT_EQ(ed.Text(), u"say x now");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"say hello now");
  EXPECT_FALSE(ed.undo.CanUndo());
  ed.undo.Redo();
  EXPECT_EQ(ed.Text(), u"say x now");
  EXPECT_FALSE(ed.undo.CanRedo());
}

TEST(Undo, BackspaceAtTheStartRecordsNothingButCutsRedo) {
  Editor ed;
  ed.Type(u"ab");
  ed.undo.Undo();
  ed.undo.Undo();
  ASSERT_TRUE(ed.undo.CanRedo());
  ed.Backspace();
  EXPECT_EQ(ed.undo.size(), 0u);
  EXPECT_FALSE(ed.undo.CanRedo());
}

TEST(Undo, BackspaceAndDeleteRecordTheirCharacter) {
  Editor ed(u"abc");
  ed.Select(2, 2);
  ed.Backspace();
  EXPECT_EQ(ed.Text(), u"ac");
  ed.undo.Push(UndoRecord(kDeletion, u""));  // Delete at the caret
  ed.doc.Delete(1, 2);
  EXPECT_EQ(ed.Text(), u"a");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"ac");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"abc");
}

TEST(Undo, NewEditAfterUndoDropsRedo) {
  Editor ed;
  ed.Type(u"ab");
  ed.undo.Undo();
  ed.Type(u"c");
  EXPECT_FALSE(ed.undo.CanRedo());
  EXPECT_EQ(ed.Text(), u"ac");
  ed.undo.Undo();
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"");
}

TEST(Undo, PasteWithCrLfRecordsDocumentLength) {
  Editor ed;
  ed.Paste(u"one\r\ntwo\r\n");
  EXPECT_EQ(ed.Text(), u"one\rtwo\r");
  ASSERT_EQ(ed.undo.records().back().text, u"one\rtwo\r");
  ed.Type(u"x");
  ed.undo.Undo();
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"");
}

TEST(Undo, DeletingASelectionKeepsItsLineBreak) {
  // A selection from the middle of a line through its line break: the
  // record holds the line break too, so that undo brings it back.
  Editor ed(u"ab\rcd");
  ed.Select(1, 3);
  ed.undo.Push(UndoRecord(kDeletion, u""));
  ed.doc.Delete(1, 3);
  EXPECT_EQ(ed.Text(), u"acd");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"ab\rcd");
}

TEST(Undo, ReplaceAllIsOneStep) {
  Editor ed(u"a x b x c x d x e x");
  Finder f(ed.doc, &ed.undo, 0);
  EXPECT_EQ(f.ReplaceAll(u"x", u"yy", {}, false), 5);
  EXPECT_EQ(ed.Text(), u"a yy b yy c yy d yy e yy");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"a x b x c x d x e x");
  EXPECT_FALSE(ed.undo.CanUndo());
  ed.undo.Redo();
  EXPECT_EQ(ed.Text(), u"a yy b yy c yy d yy e yy");
  EXPECT_FALSE(ed.undo.CanRedo());
}

TEST(Undo, EditsRecordedAfterTheFactReplay) {
  // A drop or a middle-button paste is recorded once it happened.
  Editor ed(u"hello");
  ed.doc.Insert(5, u" world");
  ed.undo.Recorded(kInsertion, 5, u" world");
  ed.doc.Delete(0, 1);
  ed.undo.Recorded(kDeletion, 0, u"h");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"hello world");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"hello");
  ed.undo.Redo();
  ed.undo.Redo();
  EXPECT_EQ(ed.Text(), u"ello world");
}

// At the limit the oldest records go, a group always whole, and undoing
// everything that is left never walks off the list.
TEST(Undo, LimitDropsWholeGroups) {
  struct LimitCase {
    const char* name;
    bool groupFirst;  // the oldest records form a Replace All group
    int extra;        // single edits after it
  };
  const LimitCase cases[] = {
      {"plain edits", false, 1100},
      {"typed-over selection first", true, 999},
      {"typed-over selection first, well past the limit", true, 1200},
  };
  for (const auto& c : cases) {
    Editor ed(u"w x y z");
    std::set<std::u16string> states{ed.Text()};
    if (c.groupFirst) {
      Finder f(ed.doc, &ed.undo, 0);
      ASSERT_EQ(f.ReplaceAll(u" ", u"_", {}, false), 3) << c.name;
      states.insert(ed.Text());
      ed.Select(0, 1);
      ed.Type(u"Q");  // a second group: deletion + insertion
      states.insert(ed.Text());
    }
    ed.Select(ed.doc.Length(), ed.doc.Length());
    const std::u16string before = ed.Text();
    for (int i = 0; i < c.extra; ++i) {
      ed.Type(u"k");
      states.insert(ed.Text());
    }
    EXPECT_LE(ed.undo.size(), UndoBuffer::kLimit + 2) << c.name;
    const auto& recs = ed.undo.records();
    EXPECT_FALSE(recs.front().kind & kGroupMore) << c.name;
    if (recs.front().kind & kGroupStart) {
      bool closed = false;
      for (size_t i = 1; i < recs.size() && !closed; ++i) closed = (recs[i].kind & kGroupMore) != 0;
      EXPECT_TRUE(closed) << c.name;
    }
    size_t steps = 0;
    while (ed.undo.CanUndo() && steps < 5000) {
      ed.undo.Undo();
      ++steps;
      // Every undo step takes back whole edits: the text is one that existed.
      ASSERT_TRUE(states.count(ed.Text())) << c.name << " after " << steps << " steps";
    }
    while (ed.undo.CanRedo()) ed.undo.Redo();
    EXPECT_EQ(ed.Text(), before + std::u16string(static_cast<size_t>(c.extra), u'k')) << c.name;
  }
}

TEST(Undo, ClearEmptiesTheBuffer) {
  Editor ed;
  ed.Type(u"abc");
  ed.undo.Clear();
  EXPECT_FALSE(ed.undo.CanUndo());
  EXPECT_FALSE(ed.undo.CanRedo());
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"abc");
}

}  // namespace
}  // namespace kv::edit
