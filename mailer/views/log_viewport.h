// What a log window shows of its LogBuffer and what the user selected in
// it, without a window: the window draws only the lines in view, one row
// per line in a fixed-width font, and asks this class where a point falls,
// what a key or the scroll bars do, and which text a copy takes.
//
// Places are kept by line number (LogBuffer::firstNumber): while old lines
// are dropped from the front, a selection stays on its text and a view the
// user scrolled away from the end stays on the lines it shows. While the
// view is at the end it follows the new lines.
#pragma once
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "mailer/views/log_model.h"

namespace kv::mailer::views {

// A place in the log: a line by its number and a character column (0 is
// before the line's first character).
struct LogPos {
  size_t line = 0;
  size_t column = 0;
  friend auto operator<=>(const LogPos&, const LogPos&) = default;
};

// The size of one character cell of the window's font, in pixels.
struct LogMetrics {
  double charWidth = 8;
  int lineHeight = 16;
};

class LogViewport {
 public:
  explicit LogViewport(const LogBuffer& buffer) : buffer_(buffer) {}

  // The window's inside, in pixels, and its font.
  void SetSize(int width, int height);
  void SetMetrics(LogMetrics m);
  const LogMetrics& metrics() const { return metrics_; }

  // After lines came or went (or the size changed): the view follows the
  // end while it is there, otherwise keeps its lines, within the log.
  void Update();

  // Whole rows and columns the window shows (at least one each).
  size_t pageRows() const;
  size_t pageColumns() const;
  // The first line in view as an index into the buffer's lines, and the
  // first column in view.
  size_t top() const;
  size_t left() const;
  // Columns of the longest line held (as of the last Update).
  size_t widest() const { return widest_; }
  bool following() const { return following_; }

  // Scrolling: to a first line (the vertical scroll bar's position), by
  // rows, to a first column, by columns. Reaching the end follows it again.
  void ScrollToLine(size_t index);
  void ScrollLines(long rows);
  void ScrollToColumn(size_t column);
  void ScrollColumns(long columns);
  enum class Key { Up, Down, PageUp, PageDown, Home, End, Left, Right };
  void Scroll(Key key);

  // The place at a point of the window: a row above the first line gives
  // the log's start, below the last the log's end; a column rounds to the
  // nearer character boundary and stays within its line.
  LogPos PosAt(int x, int y) const;
  // A left press: starts a selection there, or with `extend` (Shift) moves
  // its free end there.
  void Press(int x, int y, bool extend);
  // The mouse moved with the button down: the free end follows; above or
  // below the window the view scrolls a line that way first. True when the
  // view scrolled.
  bool Drag(int x, int y);
  void SelectAll();
  void ClearSelection();
  bool HasSelection() const;
  // The selection within the lines held, start before end (lines dropped
  // since give the log's start).
  std::optional<std::pair<LogPos, LogPos>> Selection() const;
  // The selected characters of line `index` (an index into the buffer's
  // lines) as [from, to), and whether its line break is selected too.
  struct Span {
    size_t from = 0;
    size_t to = 0;
    bool lineBreak = false;
  };
  std::optional<Span> SelectedIn(size_t index) const;
  // The selected text: lines joined with '\n'.
  std::string SelectedText() const;

 private:
  size_t lineCount() const { return buffer_.lines().size(); }
  size_t lastTop() const;
  size_t lastLeft() const;
  size_t LineChars(size_t index) const;
  // A kept place within the lines held now.
  LogPos Clamp(LogPos p) const;
  size_t IndexOf(size_t number) const;

  const LogBuffer& buffer_;
  LogMetrics metrics_;
  int width_ = 0;
  int height_ = 0;
  size_t topNumber_ = 0;  // line number of the first line in view
  size_t left_ = 0;
  size_t widest_ = 0;
  bool following_ = true;
  LogPos anchor_;
  LogPos caret_;
};

}  // namespace kv::mailer::views
