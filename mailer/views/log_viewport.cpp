/*
 * Turns scroll positions, mouse points and selection ends into places in a log whose oldest lines
 * may vanish at any time. Places are stored as line numbers and turned into indexes on use by
 * subtracting the buffer's first number. The getters clamp what they read, so a stored place may
 * go stale without harm. Sizes and metrics feed the page size, which bounds every scroll. Update()
 * must run after lines or the size change, since it alone measures the widest line and moves a
 * following view to the new end.
 */
#include "mailer/views/log_viewport.h"

#include <algorithm>
#include <cmath>

namespace kv::mailer::views {

void LogViewport::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
}

// Both sizes are divisors further down, so zero or negative values become 1.
void LogViewport::SetMetrics(LogMetrics m) {
  if (m.charWidth <= 0) m.charWidth = 1;
  if (m.lineHeight <= 0) m.lineHeight = 1;
  metrics_ = m;
}

// Only whole rows count: a height of 100 with 16-pixel lines gives 6. The minimum of 1 keeps
// paging moving before a size is set.
size_t LogViewport::pageRows() const {
  return std::max<size_t>(1, static_cast<size_t>(height_ / metrics_.lineHeight));
}

size_t LogViewport::pageColumns() const {
  return std::max<size_t>(1, static_cast<size_t>(std::floor(width_ / metrics_.charWidth)));
}

// With 100 lines and 6 rows the last top is 94. The comparison comes first because the unsigned
// subtraction would wrap when the log fits the window.
size_t LogViewport::lastTop() const {
  const size_t rows = pageRows();
  return lineCount() > rows ? lineCount() - rows : 0;
}

size_t LogViewport::lastLeft() const {
  const size_t columns = pageColumns();
  return widest_ > columns ? widest_ - columns : 0;
}

// A number whose line has been dropped maps to index 0, the oldest line still held.
size_t LogViewport::IndexOf(size_t number) const {
  const size_t first = buffer_.firstNumber();
  return number < first ? 0 : number - first;
}

size_t LogViewport::top() const { return std::min(IndexOf(topNumber_), lastTop()); }

size_t LogViewport::left() const { return std::min(left_, lastLeft()); }

size_t LogViewport::LineChars(size_t index) const { return buffer_.lines()[index].chars; }

void LogViewport::Update() {
  widest_ = 0;
  for (const LogBuffer::Line& l : buffer_.lines()) widest_ = std::max(widest_, l.chars);
  // A view that ends up at the end by itself, because lines were dropped or the window grew,
  // starts following. This must be tested before topNumber_ is rewritten.
  if (!following_ && top() == lastTop()) following_ = true;
  topNumber_ = buffer_.firstNumber() + (following_ ? lastTop() : top());
  left_ = left();
}

void LogViewport::ScrollToLine(size_t index) {
  const size_t t = std::min(index, lastTop());
  topNumber_ = buffer_.firstNumber() + t;
  following_ = t == lastTop();
}

// The sum is signed so that a page up of 20 rows from row 3 gives -17 and stops at 0 instead of
// wrapping.
void LogViewport::ScrollLines(long rows) {
  const long t = static_cast<long>(top()) + rows;
  ScrollToLine(t < 0 ? 0 : static_cast<size_t>(t));
}

void LogViewport::ScrollToColumn(size_t column) { left_ = std::min(column, lastLeft()); }

void LogViewport::ScrollColumns(long columns) {
  const long l = static_cast<long>(left()) + columns;
  ScrollToColumn(l < 0 ? 0 : static_cast<size_t>(l));
}

void LogViewport::Scroll(Key key) {
  const long page = static_cast<long>(pageRows());
  switch (key) {
    case Key::Up: ScrollLines(-1); break;
    case Key::Down: ScrollLines(1); break;
    case Key::PageUp: ScrollLines(-page); break;
    case Key::PageDown: ScrollLines(page); break;
    case Key::Home: ScrollToLine(0); break;
    case Key::End: ScrollToLine(lastTop()); break;
    case Key::Left: ScrollColumns(-1); break;
    case Key::Right: ScrollColumns(1); break;
  }
}

LogPos LogViewport::PosAt(int x, int y) const {
  const size_t first = buffer_.firstNumber();
  const size_t count = lineCount();
  if (count == 0) return {first, 0};
  // Rounding down matters above the window: y = -1 must give row -1, where integer division would
  // give 0.
  const long row = static_cast<long>(std::floor(static_cast<double>(y) / metrics_.lineHeight));
  const long index = static_cast<long>(top()) + row;
  if (index < 0) return {first, 0};
  if (static_cast<size_t>(index) >= count) return {first + count - 1, LineChars(count - 1)};
  const double at = static_cast<double>(left()) + x / metrics_.charWidth;
  // Adding a half before truncating picks the nearer boundary: x = 13 with 8-pixel characters is
  // 1.625, so column 2. Negative values are caught first, as they don't fit an unsigned type.
  const size_t column = at <= 0 ? 0 : static_cast<size_t>(at + 0.5);
  return {first + static_cast<size_t>(index), std::min(column, LineChars(static_cast<size_t>(index)))};
}

void LogViewport::Press(int x, int y, bool extend) {
  caret_ = PosAt(x, y);
  if (!extend) anchor_ = caret_;
}

bool LogViewport::Drag(int x, int y) {
  const size_t wasTop = top();
  const size_t wasLeft = left();
  if (y < 0) ScrollLines(-1);
  if (y >= height_) ScrollLines(1);
  if (x < 0) ScrollColumns(-1);
  if (x >= width_) ScrollColumns(1);
  // Taken after scrolling, so the free end lands on a line the scroll has just uncovered.
  caret_ = PosAt(x, y);
  return top() != wasTop || left() != wasLeft;
}

void LogViewport::SelectAll() {
  const size_t first = buffer_.firstNumber();
  const size_t count = lineCount();
  anchor_ = {first, 0};
  caret_ = count == 0 ? anchor_ : LogPos{first + count - 1, LineChars(count - 1)};
}

void LogViewport::ClearSelection() { anchor_ = caret_ = Clamp(caret_); }

LogPos LogViewport::Clamp(LogPos p) const {
  const size_t first = buffer_.firstNumber();
  const size_t count = lineCount();
  if (count == 0 || p.line < first) return {first, 0};
  if (p.line >= first + count) return {first + count - 1, LineChars(count - 1)};
  return {p.line, std::min(p.column, LineChars(p.line - first))};
}

bool LogViewport::HasSelection() const { return Selection().has_value(); }

std::optional<std::pair<LogPos, LogPos>> LogViewport::Selection() const {
  LogPos a = Clamp(anchor_);
  LogPos b = Clamp(caret_);
  // When both ends lay in dropped lines they clamp to the same place, and the selection is gone.
  if (a == b) return std::nullopt;
  if (b < a) std::swap(a, b);
  return std::make_pair(a, b);
}

std::optional<LogViewport::Span> LogViewport::SelectedIn(size_t index) const {
  const auto sel = Selection();
  if (!sel || index >= lineCount()) return std::nullopt;
  const size_t number = buffer_.firstNumber() + index;
  if (number < sel->first.line || number > sel->second.line) return std::nullopt;
  Span s;
  s.from = number == sel->first.line ? sel->first.column : 0;
  s.to = number == sel->second.line ? sel->second.column : LineChars(index);
  s.lineBreak = number < sel->second.line;
  // A selection ending at column 0 of a line marks nothing there, while an empty line inside the
  // selection still counts for its line break.
  if (s.from == s.to && !s.lineBreak) return std::nullopt;
  return s;
}

std::string LogViewport::SelectedText() const {
  const auto sel = Selection();
  if (!sel) return {};
  std::string out;
  for (size_t n = sel->first.line; n <= sel->second.line; ++n) {
    const std::string_view text = buffer_.lines()[IndexOf(n)].text;
    // Selection columns count characters, but substr needs offsets into the string, so both ends
    // are converted.
    const size_t from = n == sel->first.line ? CharOffset(text, sel->first.column) : 0;
    const size_t to = n == sel->second.line ? CharOffset(text, sel->second.column) : text.size();
    if (n != sel->first.line) out += '\n';
    out.append(text.substr(from, to - from));
  }
  return out;
}

}  // namespace kv::mailer::views
