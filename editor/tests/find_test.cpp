/*
 * Checks text search and replace on in-memory documents: plain searches run on a MemoryDocument,
 * and replacements on a test::Editor whose undo buffer is handed to the Finder. A search shows its
 * result by moving the document's selection, so the tests read that selection back after a call
 * and let the next call go on from it. Questions and notices go to a scripted prompter that stands
 * in for dialogs. The remaining tests cover the free functions for the initial find text, line
 * numbers and the stored history.
 */
#include <gtest/gtest.h>

#include <deque>

#include "editor/core/find.h"
#include "editor/tests/support.h"

namespace kv::edit {
namespace {

// Answers the questions from a script and notes what was asked.
struct ScriptedPrompter : Prompter {
  // One answer is used up per wrap question, front first. A question with no answer left fails the
  // test and counts as a refusal, so a test that expects no wrap leaves the queue empty.
  std::deque<bool> answers;
  std::vector<std::u16string> asked;  // "wrap:<caption>:<text>" / "notfound:<caption>:<text>"
  bool AskWrap(std::u16string_view text, std::u16string_view caption) override {
    asked.push_back(u"wrap:" + std::u16string(caption) + u":" + std::u16string(text));
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected wrap question";
      return false;
    }
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  void NotFound(std::u16string_view text, std::u16string_view caption) override {
    asked.push_back(u"notfound:" + std::u16string(caption) + u":" + std::u16string(text));
  }
};

std::pair<int, int> Sel(const TextDocument& d) {
  int s, e;
  d.GetSelection(&s, &e);
  return {s, e};
}

TEST(Find, SuccessiveMatchesIncludingAdjacentOnes) {
  struct FindCase {
    const char* name;
    std::u16string text;
    // In braces the order is whole words, match case, down. The default {} searches down, ignores
    // case and accepts matches inside longer words.
    FindOptions opt;
    int caret;
    std::vector<int> starts;  // the starts of successive matches
  };
  // In the whole-words row "food", "xfoo" and "foo_" are passed over, the last because an
  // underscore counts as part of a word; that leaves the matches at 5 and 19.
  const FindCase cases[] = {
      {"adjacent matches down", u"foo foo", {}, 0, {0, 4}},
      {"touching matches down", u"foofoofoo", {}, 0, {0, 3, 6}},
      {"adjacent matches up", u"foo foo", {false, false, false}, 7, {4, 0}},
      {"case ignored", u"Foo fOO", {}, 0, {0, 4}},
      {"case matched", u"Foo foo FOO foo", {false, true, true}, 0, {4, 12}},
      {"whole words", u"food foo xfoo foo_ foo", {true, false, true}, 0, {5, 19}},
  };
  for (const auto& c : cases) {
    MemoryDocument doc(c.text);
    doc.SetSelection(c.caret, c.caret);
    Finder f(doc, nullptr, c.caret);
    ScriptedPrompter ask;
    // The loop stops at the last expected match, since one more search would run off the end and
    // raise a wrap question.
    for (int want : c.starts) {
      ASSERT_TRUE(f.FindText(u"foo", c.opt, ask)) << c.name;
      EXPECT_EQ(Sel(doc).first, want) << c.name;
    }
    EXPECT_TRUE(ask.asked.empty()) << c.name;
  }
}

TEST(Find, SelectedTextFindsTheNextOccurrence) {
  MemoryDocument doc(u"foo bar foo");
  doc.SetSelection(0, 3);
  // With a selection the find text is the selected text itself. The search then starts at its end,
  // 3, so it reaches the match at 8 and not the selected one.
  const std::u16string what = InitialFindText(doc, 3);
  EXPECT_EQ(what, u"foo");
  Finder f(doc, nullptr, 3);
  ScriptedPrompter ask;
  ASSERT_TRUE(f.FindText(what, {}, ask));
  EXPECT_EQ(Sel(doc), std::make_pair(8, 11));
}

TEST(Find, WrapQuestionAndNotFound) {
  {
    MemoryDocument doc(u"foo bar");
    doc.SetSelection(5, 5);
    Finder f(doc, nullptr, 5);
    ScriptedPrompter ask;
    ask.answers = {true};
    ASSERT_TRUE(f.FindText(u"foo", {}, ask));
    EXPECT_EQ(Sel(doc), std::make_pair(0, 3));
    ASSERT_EQ(ask.asked.size(), 1u);
    EXPECT_EQ(ask.asked[0], std::u16string(u"wrap:Find:") + kWrapAtEndText);
  }
  {
    MemoryDocument doc(u"foo bar");
    doc.SetSelection(5, 5);
    Finder f(doc, nullptr, 5);
    ScriptedPrompter ask;
    // Refusing to wrap makes the search return false and leaves the caret at 5.
    ask.answers = {false};
    EXPECT_FALSE(f.FindText(u"foo", {}, ask));
    EXPECT_EQ(Sel(doc), std::make_pair(5, 5));
  }
  {
    MemoryDocument doc(u"foo bar");
    doc.SetSelection(2, 2);
    Finder f(doc, nullptr, 2);
    ScriptedPrompter ask;
    ask.answers = {true};
    FindOptions up;
    up.down = false;
    // Going up from 2 finds nothing, and neither does the accepted wrap, so two entries are noted
    // in this order: the question, then the notice.
    EXPECT_FALSE(f.FindText(u"zap", up, ask));
    ASSERT_EQ(ask.asked.size(), 2u);
    EXPECT_EQ(ask.asked[0], std::u16string(u"wrap:Find:") + kWrapAtStartText);
    EXPECT_EQ(ask.asked[1], u"notfound:Find:Cannot find the string 'zap'.");
    EXPECT_EQ(doc.str(), u"foo bar");
  }
}

TEST(Find, ReplaceReplacesTheSelectedMatchThenFindsTheNext) {
  test::Editor ed(u"cat dog cat");
  Finder f(ed.doc, &ed.undo, 0);
  ScriptedPrompter ask;
  // Nothing is selected yet, so this call only selects the first match; the Replace below needs
  // that selection to have something to replace.
  ASSERT_TRUE(f.ReplaceFindNext(u"cat", {}, ask));
  EXPECT_EQ(Sel(ed.doc), std::make_pair(0, 3));
  ASSERT_TRUE(f.Replace(u"cat", u"cow", {}, ask));
  EXPECT_EQ(ed.Text(), u"cow dog cat");
  EXPECT_EQ(Sel(ed.doc), std::make_pair(8, 11));
  ask.answers = {true};
  // False here means that no further match was found, not that nothing was replaced: the selected
  // "cat" has already become "cow" when the wrapped search fails.
  ASSERT_FALSE(f.Replace(u"cat", u"cow", {}, ask));  // the last one; nothing after it
  EXPECT_EQ(ed.Text(), u"cow dog cow");
  ASSERT_EQ(ask.asked.size(), 2u);
  EXPECT_EQ(ask.asked[0], std::u16string(u"wrap:Replace:") + kWrapAtEndText);
  EXPECT_EQ(ask.asked[1], u"notfound:Find:Cannot find the string 'cat'.");
  // Each Replace is an undo step of its own, taken back latest first.
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"cow dog cat");
  ed.undo.Undo();
  EXPECT_EQ(ed.Text(), u"cat dog cat");
}

TEST(Find, ReplaceAllInSelectionLeavesTheRest) {
  test::Editor ed(u"ab ab ab ab");
  ed.Select(2, 8);  // " ab ab" and no more
  Finder f(ed.doc, &ed.undo, 8);
  EXPECT_EQ(f.ReplaceAll(u"ab", u"xyz", {}, true), 2);
  EXPECT_EQ(ed.Text(), u"ab xyz xyz ab");
  // The selection's end moves with the change in length: two matches grow by one character each,
  // so 8 becomes 10.
  EXPECT_EQ(Sel(ed.doc), std::make_pair(2, 10));
  // An empty find text matches nothing and returns 0.
  EXPECT_EQ(f.ReplaceAll(u"", u"x", {}, false), 0);
  // A replacement that holds the find text is not replaced again.
  test::Editor e2(u"a a");
  Finder f2(e2.doc, &e2.undo, 0);
  EXPECT_EQ(f2.ReplaceAll(u"a", u"aa", {}, false), 2);
  EXPECT_EQ(e2.Text(), u"aa aa");
}

TEST(Find, ReplaceAllInSelectionTakesAMatchThatBeginsInside) {
  // The selection "aXa" ends inside the match "ab" at 2: that match begins
  // inside and is replaced; the one at 5 begins after the end and is not.
  test::Editor ed(u"aXab ab");
  ed.Select(0, 3);
  Finder f(ed.doc, &ed.undo, 3);
  EXPECT_EQ(f.ReplaceAll(u"ab", u"Q", {}, true), 1);
  EXPECT_EQ(ed.Text(), u"aXQ ab");
  // The end shifts by the length difference here too: "ab" to "Q" is one shorter, so 3 becomes 2
  // and the new "Q" lies just outside the selection.
  EXPECT_EQ(Sel(ed.doc), std::make_pair(0, 2));
  // A match that begins right at the selection's end is outside it.
  test::Editor e2(u"xxab");
  e2.Select(0, 2);
  Finder f2(e2.doc, &e2.undo, 2);
  EXPECT_EQ(f2.ReplaceAll(u"ab", u"Q", {}, true), 0);
  EXPECT_EQ(e2.Text(), u"xxab");
}

TEST(Find, InitialTextIsTheWordAtTheCaret) {
  MemoryDocument doc(u"one two_three  four");
  struct {
    int caret;
    // A caret touching the end of a word still takes that word, as at 3 and at 19, the end of the
    // text. At 14 it stands between two spaces and the result is empty.
    const char16_t* want;
  } cases[] = {{0, u"one"}, {2, u"one"}, {3, u"one"}, {6, u"two_three"}, {14, u""}, {19, u"four"}};
  for (auto& c : cases) {
    doc.SetSelection(c.caret, c.caret);
    EXPECT_EQ(InitialFindText(doc, c.caret), c.want) << c.caret;
  }
}

TEST(Find, GoToLine) {
  MemoryDocument doc(u"l1\rl2\rl3");
  struct {
    const char16_t* field;
    // Line numbers count from 1 and the result is the line's first position. Numbers out of range
    // are clamped, 0 to the first line and 99 to the last, while an empty field, a non-digit or a
    // number too large for an int gives no position.
    std::optional<int> want;
  } cases[] = {{u"1", 0}, {u"2", 3}, {u"3", 6}, {u"99", 6}, {u"0", 0}, {u"", std::nullopt},
               {u"x2", std::nullopt}, {u"-1", std::nullopt}, {u"12345678901", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(GoToLinePosition(doc, c.field), c.want) << static_cast<int>(c.field[0]);
}

TEST(FindHistory, LoadsWhatWasSaved) {
  std::vector<std::u16string> entries;
  // The 25 entries are all different, so none is dropped as a duplicate and only the limit
  // shortens the list.
  for (int i = 0; i < 25; ++i) entries.push_back(std::u16string(200, static_cast<char16_t>(u'a' + i)));
  const std::u16string saved = SaveHistory(u"current", entries);
  std::vector<std::u16string> loaded = LoadHistory(saved, u"other");
  ASSERT_EQ(loaded.size(), kHistoryEntries);
  EXPECT_EQ(loaded[0], u"current");
  // The current text takes the first place, which shifts the older entries down by one and pushes
  // the last ones out.
  for (size_t i = 1; i < loaded.size(); ++i) EXPECT_EQ(loaded[i], entries[i - 1]);

  // The current find text is shown once, above the stored entries.
  EXPECT_EQ(LoadHistory(u"a\nb\nc", u"b"), (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(LoadHistory(u"a\n\nc\n", u""), (std::vector<std::u16string>{u"a", u"c"}));
  // Saving puts the current text first, drops its older copy and skips empty entries.
  EXPECT_EQ(SaveHistory(u"b", {u"a", u"b", u"", u"c"}), u"b\na\nc");
  EXPECT_EQ(SaveHistory(u"", {u"a"}), u"a");
}

}  // namespace
}  // namespace kv::edit
