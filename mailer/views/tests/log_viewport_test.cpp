// The log window's view of its lines without a window: where a point
// falls, selection and its copied text (also while old lines are dropped),
// scrolling and following the end.
#include "mailer/views/log_viewport.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::mailer::views {
namespace {

// Cells of 10 x 20 pixels; a window of 5 rows and 8 columns.
constexpr int kW = 10;
constexpr int kH = 20;

struct Fixture {
  explicit Fixture(size_t limit = kLogWindowLimit) : buffer(limit), view(buffer) {
    view.SetMetrics({kW, kH});
    view.SetSize(8 * kW + 3, 5 * kH + 7);
  }
  void Add(const std::string& line) {
    buffer.Append(line, kBlack);
    buffer.MarkShown();
    view.Update();
  }
  void AddLines(int from, int to) {
    for (int i = from; i < to; ++i) Add("line " + std::to_string(i));
  }
  LogBuffer buffer;
  LogViewport view;
};

TEST(LogViewport, PageAndWidestFromTheMetrics) {
  Fixture f;
  EXPECT_EQ(f.view.pageRows(), 5u);
  EXPECT_EQ(f.view.pageColumns(), 8u);
  f.Add("short");
  f.Add("a longer line");
  EXPECT_EQ(f.view.widest(), 13u);
  // A window smaller than a cell still shows one row and column.
  f.view.SetSize(3, 3);
  EXPECT_EQ(f.view.pageRows(), 1u);
  EXPECT_EQ(f.view.pageColumns(), 1u);
}

TEST(LogViewport, PointToLineAndColumn) {
  Fixture f;
  f.Add("abcdef");
  f.Add("xy");
  f.Add("ab\xC3\xA9z");  // 4 characters, 5 bytes
  struct Case {
    int x, y;
    LogPos want;
  } cases[] = {
      {0, 0, {0, 0}},
      {4, 5, {0, 0}},     // left half of the first cell
      {6, 5, {0, 1}},     // right half: after it
      {31, 19, {0, 3}},   // last pixel row of the first line
      {31, 20, {1, 2}},   // past the end of a short line: its end
      {-15, 25, {1, 0}},  // left of the window
      {26, 45, {2, 3}},   // a column counted in characters, not bytes
      {30, -1, {0, 0}},   // above the first line: the log's start
      {5, 500, {2, 4}},   // below the last line: the log's end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.view.PosAt(c.x, c.y), c.want) << c.x << "," << c.y;
  }
  // Scrolled: rows and columns count from the first shown.
  f.Add(std::string(30, 'q'));
  f.view.ScrollToColumn(4);
  EXPECT_EQ(f.view.PosAt(kW * 2, kH * 3), (LogPos{3, 6}));
}

TEST(LogViewport, PointInAnEmptyLog) {
  Fixture f;
  EXPECT_EQ(f.view.PosAt(50, 50), (LogPos{0, 0}));
  f.view.Press(50, 50, false);
  f.view.Drag(500, 500);
  EXPECT_FALSE(f.view.HasSelection());
  EXPECT_EQ(f.view.SelectedText(), "");
  f.view.SelectAll();
  EXPECT_FALSE(f.view.HasSelection());
}

TEST(LogViewport, SelectionByPressDragAndShift) {
  Fixture f;
  f.Add("alpha");
  f.Add("beta");
  f.Add("gamma");
  // A press alone selects nothing.
  f.view.Press(2 * kW, 5, false);
  EXPECT_FALSE(f.view.HasSelection());
  // Dragging to the middle of the third line: the text between, the lines
  // joined with '\n'.
  f.view.Drag(3 * kW, 2 * kH + 5);
  EXPECT_EQ(f.view.SelectedText(), "pha\nbeta\ngam");
  // Shift and a press before the end: the free end moves, the start stays.
  f.view.Press(1 * kW, kH + 5, true);
  EXPECT_EQ(f.view.SelectedText(), "pha\nb");
  // A press without Shift starts again.
  f.view.Press(1 * kW, kH + 5, false);
  EXPECT_FALSE(f.view.HasSelection());
  f.view.Press(3 * kW, kH + 5, true);
  EXPECT_EQ(f.view.SelectedText(), "et");
}

TEST(LogViewport, SelectedColumnsOfEachLine) {
  Fixture f;
  f.Add("alpha");
  f.Add("beta");
  f.Add("gamma");
  f.Add("delta");
  f.view.Press(2 * kW, 5, false);
  f.view.Drag(0, 2 * kH + 5);  // to the start of "gamma"
  const auto first = f.view.SelectedIn(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from, 2u);
  EXPECT_EQ(first->to, 5u);
  EXPECT_TRUE(first->lineBreak);
  const auto middle = f.view.SelectedIn(1);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->from, 0u);
  EXPECT_EQ(middle->to, 4u);
  EXPECT_TRUE(middle->lineBreak);
  EXPECT_FALSE(f.view.SelectedIn(2));  // nothing of "gamma" itself
  EXPECT_FALSE(f.view.SelectedIn(3));
  EXPECT_FALSE(f.view.SelectedIn(99));
  EXPECT_EQ(f.view.SelectedText(), "pha\nbeta\n");
}

TEST(LogViewport, SelectAllTakesEveryLine) {
  Fixture f;
  f.Add("one");
  f.Add("");
  f.Add("thr\xC3\xA9\xC3\xA9");
  f.view.SelectAll();
  EXPECT_EQ(f.view.SelectedText(), "one\n\nthr\xC3\xA9\xC3\xA9");
  // Lines coming after keep the selection where it was.
  f.Add("four");
  EXPECT_EQ(f.view.SelectedText(), "one\n\nthr\xC3\xA9\xC3\xA9");
  f.view.ClearSelection();
  EXPECT_FALSE(f.view.HasSelection());
}

// Each line costs its characters plus two, so a window of 40 holds four
// lines of "line N".
TEST(LogViewport, SelectionOverDroppedLines) {
  Fixture f(40);
  f.AddLines(0, 4);
  ASSERT_EQ(f.buffer.lines().front().text, "line 0");
  f.view.SelectAll();
  f.view.ScrollToLine(0);
  // Two lines dropped: the copy starts with the first line held.
  f.AddLines(4, 6);
  ASSERT_EQ(f.buffer.lines().front().text, "line 2");
  EXPECT_EQ(f.view.SelectedText(), "line 2\nline 3");
  // A selection inside a line that is dropped goes.
  f.view.Press(kW, 0, false);
  f.view.Drag(4 * kW, 0);
  EXPECT_EQ(f.view.SelectedText(), "ine");
  f.AddLines(6, 10);
  EXPECT_FALSE(f.view.HasSelection());
  EXPECT_EQ(f.view.SelectedText(), "");
  // So does everything at Clear.
  f.view.SelectAll();
  f.buffer.Clear();
  f.buffer.MarkShown();
  f.view.Update();
  EXPECT_FALSE(f.view.HasSelection());
}

TEST(LogViewport, FollowsTheEndWhileThere) {
  Fixture f;
  f.AddLines(0, 3);
  EXPECT_EQ(f.view.top(), 0u);
  EXPECT_TRUE(f.view.following());
  f.AddLines(3, 12);
  EXPECT_EQ(f.view.top(), 7u);  // the last five of twelve
  // Scrolled up: new lines leave the view where it is.
  f.view.Scroll(LogViewport::Key::Up);
  EXPECT_FALSE(f.view.following());
  EXPECT_EQ(f.view.top(), 6u);
  f.AddLines(12, 20);
  EXPECT_EQ(f.view.top(), 6u);
  // Back at the end (Down to the last page, or End): following again.
  f.view.ScrollToLine(14);
  EXPECT_FALSE(f.view.following());
  f.view.ScrollToLine(15);
  EXPECT_TRUE(f.view.following());
  f.AddLines(20, 22);
  EXPECT_EQ(f.view.top(), 17u);
  f.view.Scroll(LogViewport::Key::Home);
  EXPECT_EQ(f.view.top(), 0u);
  f.view.Scroll(LogViewport::Key::End);
  EXPECT_TRUE(f.view.following());
  EXPECT_EQ(f.view.top(), 17u);
}

TEST(LogViewport, AScrolledViewKeepsItsLinesWhileOldOnesGo) {
  Fixture f(60);  // six lines of "line N"
  f.AddLines(0, 20);
  ASSERT_EQ(f.buffer.lines().size(), 6u);
  f.view.ScrollToLine(0);
  ASSERT_EQ(f.buffer.lines()[f.view.top()].text, "line 14");
  f.AddLines(20, 21);  // line 14 dropped: the view shows from the log's start
  EXPECT_EQ(f.buffer.lines()[f.view.top()].text, "line 15");
  f.view.Scroll(LogViewport::Key::Down);  // the one line further is the end
  EXPECT_TRUE(f.view.following());
  // Cleared while scrolled away: the view follows the new lines.
  f.view.ScrollToLine(0);
  f.buffer.Clear();
  f.buffer.MarkShown();
  f.view.Update();
  EXPECT_TRUE(f.view.following());
  f.AddLines(0, 9);
  EXPECT_EQ(f.buffer.lines()[f.view.top()].text, "line 4");
}

TEST(LogViewport, KeysAndScrollBarsStayWithinTheLog) {
  Fixture f;
  f.AddLines(0, 12);  // last page starts at 7
  struct Case {
    LogViewport::Key key;
    size_t from, want;
  } cases[] = {
      {LogViewport::Key::Up, 0, 0},       {LogViewport::Key::Up, 4, 3},
      {LogViewport::Key::Down, 3, 4},     {LogViewport::Key::Down, 7, 7},
      {LogViewport::Key::PageUp, 6, 1},   {LogViewport::Key::PageUp, 3, 0},
      {LogViewport::Key::PageDown, 1, 6}, {LogViewport::Key::PageDown, 6, 7},
      {LogViewport::Key::Home, 5, 0},     {LogViewport::Key::End, 2, 7},
  };
  for (const Case& c : cases) {
    f.view.ScrollToLine(c.from);
    f.view.Scroll(c.key);
    EXPECT_EQ(f.view.top(), c.want) << static_cast<int>(c.key) << " from " << c.from;
  }
  f.view.ScrollToLine(100);
  EXPECT_EQ(f.view.top(), 7u);
  f.view.ScrollLines(-100);
  EXPECT_EQ(f.view.top(), 0u);
  // Sideways: up to the widest line's end in view.
  f.Add(std::string(20, 'w'));
  f.view.Scroll(LogViewport::Key::Left);
  EXPECT_EQ(f.view.left(), 0u);
  f.view.Scroll(LogViewport::Key::Right);
  EXPECT_EQ(f.view.left(), 1u);
  f.view.ScrollToColumn(100);
  EXPECT_EQ(f.view.left(), 12u);
  // The wide line gone, the view comes back.
  f.buffer.Clear();
  f.Add("x");
  EXPECT_EQ(f.view.left(), 0u);
}

TEST(LogViewport, DragBeyondTheWindowScrolls) {
  Fixture f;
  f.AddLines(0, 12);
  f.view.ScrollToLine(3);
  f.view.Press(0, 0, false);  // start of line 3
  // Below the window: a line further each time, the free end on the line
  // now under the pointer's row.
  EXPECT_TRUE(f.view.Drag(2 * kW, 6 * kH));
  EXPECT_EQ(f.view.top(), 4u);
  EXPECT_EQ(f.view.SelectedText(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nli");
  // Above: back up, and at the log's start no further.
  f.view.ScrollToLine(0);
  f.view.Press(3 * kW, kH, false);
  EXPECT_FALSE(f.view.Drag(2 * kW, -5));
  EXPECT_EQ(f.view.SelectedText(), "line 0\nlin");
  // Inside the window nothing scrolls.
  EXPECT_FALSE(f.view.Drag(kW, 2 * kH));
}

}  // namespace
}  // namespace kv::mailer::views
