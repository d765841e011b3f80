/*
 * Draws a scrolling, selectable log and feeds it from two sides: program output and user input.
 * Append writes a line to the log file, if one is set, and to buffer_, but shows nothing; Flush
 * later brings the viewport and the screen up to date for all new lines together. Keys, mouse and
 * scroll bars act on viewport_, which holds the position and the selection. Changed then copies
 * that state to the scroll bars and repaints, so it has to follow whatever may move the view,
 * while a mere change of selection needs only Refresh.
 */
#include "mailer/views/log_view.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/datetime.h>
#include <wx/dcclient.h>
#include <wx/graphics.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <algorithm>
#include <cmath>

#include "shared/wx/text.h"

namespace kv::mailer {

namespace {
using Key = views::LogViewport::Key;

// Other keys give nullopt, which equals no Key, so OnKey can compare the result directly.
std::optional<Key> ScrollKey(int code) {
  switch (code) {
    case WXK_UP: case WXK_NUMPAD_UP: return Key::Up;
    case WXK_DOWN: case WXK_NUMPAD_DOWN: return Key::Down;
    case WXK_PAGEUP: case WXK_NUMPAD_PAGEUP: return Key::PageUp;
    case WXK_PAGEDOWN: case WXK_NUMPAD_PAGEDOWN: return Key::PageDown;
    case WXK_HOME: case WXK_NUMPAD_HOME: return Key::Home;
    case WXK_END: case WXK_NUMPAD_END: return Key::End;
    case WXK_LEFT: case WXK_NUMPAD_LEFT: return Key::Left;
    case WXK_RIGHT: case WXK_NUMPAD_RIGHT: return Key::Right;
    default: return std::nullopt;
  }
}
}  // namespace

LogView::LogView(wxWindow* parent, int id)
    : wxWindow(parent, id, wxDefaultPosition, wxDefaultSize,
               wxVSCROLL | wxHSCROLL | wxBORDER_THEME | wxFULL_REPAINT_ON_RESIZE) {
  // OnPaint fills the whole background itself; an erase by the toolkit before it could flicker.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // The font must be set before Measure, which takes the cell size from it. It has to be
  // fixed-width because positions are computed as column times cell width.
  SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
  SetCursor(wxCursor(wxCURSOR_IBEAM));
  Measure();
  Bind(wxEVT_PAINT, [this](wxPaintEvent&) { OnPaint(); });
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    e.Skip();
    OnSize();
  });
  // Escape in a log window does nothing (it never closes a dialog around it).
  Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& e) {
    if (e.GetKeyCode() != WXK_ESCAPE) e.Skip();
  });
  Bind(wxEVT_KEY_DOWN, &LogView::OnKey, this);
  Bind(wxEVT_LEFT_DOWN, &LogView::OnLeftDown, this);
  // The second press of a quick pair arrives as a double click. Handled as a press, it can start a
  // drag too.
  Bind(wxEVT_LEFT_DCLICK, &LogView::OnLeftDown, this);
  Bind(wxEVT_MOTION, &LogView::OnMotion, this);
  Bind(wxEVT_LEFT_UP, &LogView::OnLeftUp, this);
  // wxWidgets requires a window that captures the mouse to handle the loss of it. Nothing needs
  // undoing, as OnMotion and OnLeftUp check HasCapture themselves.
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});
  Bind(wxEVT_MOUSEWHEEL, &LogView::OnWheel, this);
  for (const wxEventTypeTag<wxScrollWinEvent>& t : {wxEVT_SCROLLWIN_TOP, wxEVT_SCROLLWIN_BOTTOM, wxEVT_SCROLLWIN_LINEUP,
                              wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_PAGEUP, wxEVT_SCROLLWIN_PAGEDOWN,
                              wxEVT_SCROLLWIN_THUMBTRACK, wxEVT_SCROLLWIN_THUMBRELEASE})
    Bind(t, &LogView::OnScroll, this);
  Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
    e.Skip();
    // OnPaint draws the focus frame only while the window has the focus, so both focus events need
    // a repaint.
    Refresh();
  });
  Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    e.Skip();
    Refresh();
  });
}

void LogView::Measure() {
  // The cell of the fixed-width font: a long run measured once, so a width
  // in fractions of a pixel adds up over a line as the text's does.
  constexpr int kRun = 64;
  int w = 0, h = 0;
  // If 64 letters measure 499 pixels, a column is about 7.797 wide; rounded to 8, the end of such
  // a line would be 13 pixels off. A measurement of 0 falls back to 8 by 16.
  GetTextExtent(wxString('M', kRun), &w, &h);
  viewport_.SetMetrics({w > 0 ? static_cast<double>(w) / kRun : 8.0, h > 0 ? h : 16});
}

// The file object is kept from call to call, and its Open closes the earlier file. After a failed
// open it stays but ignores lines, so the log goes on in the window alone.
bool LogView::SetLogFile(const std::string& path) {
  if (!file_) file_ = std::make_unique<views::SendLogFile>();
  // The lines of a burst go to the file together, when its owner syncs it
  // (the output bar, at the frame's flush).
  file_->SetGathering(true);
  return file_->Open(path);
}

void LogView::Append(const std::string& text, LogColour colour, bool timed) {
  std::string line;
  if (timed) {
    const time_t now = std::time(nullptr);
    // The stamp is formatted again only when the second changes; lines within one second share the
    // text.
    if (now != stampSecond_) {
      stampSecond_ = now;
      stamp_ = "[" + wxui::FromWx(wxDateTime(now).Format("%x %X")) + "] ";
    }
    line = stamp_;
  }
  line += text;
  // The file comes first because the next statement moves the line's text away.
  if (file_) file_->Write(line);
  buffer_.Append(std::move(line), colour);
}

// However many lines came since the last call, they cost one viewport update and one repaint; with
// none pending it returns at once.
void LogView::Flush() {
  if (!buffer_.pending()) return;
  buffer_.MarkShown();
  viewport_.Update();
  Changed();
}

// Unlike Append, this shows its result immediately, and marking the buffer shown spares the next
// Flush the same work. The log file is not touched.
void LogView::ClearAll() {
  buffer_.Clear();
  buffer_.MarkShown();
  viewport_.Update();
  Changed();
}

void LogView::SelectAll() {
  viewport_.SelectAll();
  Refresh();
}

void LogView::CopySelection() {
  if (!viewport_.HasSelection()) return;
  wxClipboard* clip = wxTheClipboard;
  if (!clip->Open()) return;
  // The clipboard takes ownership of the data object, so it is not deleted here.
  clip->SetData(new wxTextDataObject(wxui::ToWx(viewport_.SelectedText())));
  clip->Close();
}

// The bars count in lines and columns, not pixels. Each is set only when its position, thumb or
// range differs from the viewport's, while the repaint always follows.
void LogView::Changed() {
  const int count = static_cast<int>(buffer_.lines().size());
  const int rows = static_cast<int>(viewport_.pageRows());
  const int top = static_cast<int>(viewport_.top());
  if (GetScrollPos(wxVERTICAL) != top || GetScrollThumb(wxVERTICAL) != rows || GetScrollRange(wxVERTICAL) != count)
    SetScrollbar(wxVERTICAL, top, rows, count);
  const int widest = static_cast<int>(viewport_.widest());
  const int columns = static_cast<int>(viewport_.pageColumns());
  const int left = static_cast<int>(viewport_.left());
  if (GetScrollPos(wxHORIZONTAL) != left || GetScrollThumb(wxHORIZONTAL) != columns ||
      GetScrollRange(wxHORIZONTAL) != widest)
    SetScrollbar(wxHORIZONTAL, left, columns, widest);
  Refresh();
}

void LogView::OnSize() {
  const wxSize s = GetClientSize();
  // The viewport needs the new size before Update, and Changed reads the page sizes that result.
  viewport_.SetSize(s.x, s.y);
  viewport_.Update();
  Changed();
}

void LogView::OnPaint() {
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)));
  dc.Clear();
  dc.SetFont(GetFont());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const views::LogMetrics m = viewport_.metrics();
  const auto& lines = buffer_.lines();
  const size_t top = viewport_.top();
  const size_t left = viewport_.left();
  const size_t rows = viewport_.pageRows() + 1;  // and the part row at the bottom
  const size_t columns = viewport_.pageColumns() + 1;
  const wxColour selBack = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
  const wxColour selText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
  // Each position is rounded from the exact product, so errors do not add up: at 7.797 pixels a
  // column and left 0, column 10 falls at 78 and column 20 at 156.
  auto xOf = [&](size_t column) {
    return static_cast<int>(std::lround((static_cast<double>(column) - static_cast<double>(left)) * m.charWidth));
  };
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(selBack));
  // The text straight through the graphics context where there is one: the
  // DC's DrawText lays each text out a second time to measure it.
  wxGraphicsContext* gc = dc.GetGraphicsContext();
  wxColour gcColour;
  for (size_t r = 0; r < rows && top + r < lines.size(); ++r) {
    const size_t index = top + r;
    const views::LogBuffer::Line& line = lines[index];
    const int y = static_cast<int>(r) * m.lineHeight;
    const wxColour colour(line.colour.r, line.colour.g, line.colour.b);
    // The characters in view, in up to three runs: before, inside and after
    // the selection.
    const size_t end = std::min(line.chars, left + columns);
    // Without a selection both marks stay at the end, so the first run draws the whole visible
    // part and the other two are empty.
    size_t selFrom = end, selTo = end;
    if (const auto span = viewport_.SelectedIn(index)) {
      // A line that ends left of the view has `end` below `left`; the max keeps the upper bound of
      // clamp from falling below the lower one, which is undefined. With left 10, end 50 and a
      // span of 20 to 30, the runs are 10-20, 20-30 and 30-50.
      selFrom = std::clamp(span->from, left, std::max(left, end));
      selTo = std::clamp(span->to, left, std::max(left, end));
      const int x0 = xOf(std::max(span->from, left));
      int x1 = xOf(std::max(span->to, left));
      // A selected line break shows as one more highlighted cell, so a selected empty line is
      // visible too.
      if (span->lineBreak) x1 += static_cast<int>(std::lround(m.charWidth));
      if (x1 > x0) dc.DrawRectangle(x0, y, x1 - x0, m.lineHeight);
    }
    auto run = [&](size_t from, size_t to, const wxColour& c) {
      if (from >= to) return;
      const size_t b0 = views::CharOffset(line.text, from);
      const size_t b1 = views::CharOffset(line.text, to);
      const wxString text = wxString::FromUTF8(line.text.data() + b0, b1 - b0);
      if (!gc) {
        dc.SetTextForeground(c);
        dc.DrawText(text, xOf(from), y);
        return;
      }
      // The graphics context takes font and colour together, so they are set again only when the
      // colour differs from the previous run's.
      if (!gcColour.IsOk() || gcColour != c) {
        gc->SetFont(GetFont(), c);
        gcColour = c;
      }
      gc->DrawText(text, xOf(from), y);
    };
    if (left < end) {
      run(left, selFrom, colour);
      run(selFrom, selTo, selText);
      run(selTo, end, colour);
    }
  }
  // The keyboard's place: the theme's focus frame around the inside.
  if (HasFocus()) wxRendererNative::Get().DrawFocusRect(this, dc, wxRect(GetClientSize()));
}

void LogView::OnKey(wxKeyEvent& e) {
  const int code = e.GetKeyCode();
  const int mods = e.GetModifiers();
  // The comparison is exact: Ctrl+Shift+C is not a copy and goes on through Skip.
  if (mods == wxMOD_CONTROL) {
    if (code == 'A') {
      SelectAll();
      return;
    }
    if (code == 'C' || code == WXK_INSERT || code == WXK_NUMPAD_INSERT) {
      CopySelection();
      return;
    }
  }
  // Plain keys scroll; with Ctrl only Home and End (Ctrl+Page Down and the
  // like go on to the notebook around the log).
  if (mods == wxMOD_NONE || (mods == wxMOD_CONTROL && (ScrollKey(code) == Key::Home || ScrollKey(code) == Key::End))) {
    if (const auto key = ScrollKey(code)) {
      viewport_.Scroll(*key);
      Changed();
      return;
    }
  }
  e.Skip();
}

void LogView::OnLeftDown(wxMouseEvent& e) {
  SetFocus();
  viewport_.Press(e.GetX(), e.GetY(), e.ShiftDown());
  // The capture keeps moves and the release coming here when the pointer leaves the window. The
  // check avoids capturing twice for one release.
  if (!HasCapture()) CaptureMouse();
  Refresh();
}

void LogView::OnMotion(wxMouseEvent& e) {
  // Without the capture the drag did not begin here, or it was taken away, so the selection stays
  // as it is.
  if (!e.LeftIsDown() || !HasCapture()) return;
  if (viewport_.Drag(e.GetX(), e.GetY()))
    Changed();
  else
    Refresh();
}

void LogView::OnLeftUp(wxMouseEvent& e) {
  if (!HasCapture()) return;
  ReleaseMouse();
  // The selection ends where the button came up, even when the toolkit
  // folded the last moves of a quick drag into the release.
  if (viewport_.Drag(e.GetX(), e.GetY()))
    Changed();
  else
    Refresh();
}

void LogView::OnWheel(wxMouseEvent& e) {
  const int delta = e.GetWheelDelta() > 0 ? e.GetWheelDelta() : 120;
  int steps = e.GetWheelRotation() / delta;
  // A turn smaller than one notch would divide to 0; it counts as a full step in its direction, so
  // 30 of 120 gives 1.
  if (steps == 0 && e.GetWheelRotation() != 0) steps = e.GetWheelRotation() > 0 ? 1 : -1;
  const int lines = steps * std::max(1, e.GetLinesPerAction());
  // A positive rotation moves up but right, hence the minus sign for lines only. A rotation of
  // -240 with a delta of 120 and 3 lines per action gives -6, which scrolls 6 lines down.
  if (e.GetWheelAxis() == wxMOUSE_WHEEL_HORIZONTAL)
    viewport_.ScrollColumns(lines);
  else
    viewport_.ScrollLines(-lines);
  Changed();
}

void LogView::OnScroll(wxScrollWinEvent& e) {
  const wxEventType t = e.GetEventType();
  const bool vertical = e.GetOrientation() == wxVERTICAL;
  // Converted to a signed type because a page up negates it below; an unsigned value would wrap to
  // a huge number.
  const long page = static_cast<long>(vertical ? viewport_.pageRows() : viewport_.pageColumns());
  long by = 0;
  if (t == wxEVT_SCROLLWIN_THUMBTRACK || t == wxEVT_SCROLLWIN_THUMBRELEASE) {
    // The thumb events carry an absolute position, unlike the relative steps below. A negative one
    // becomes 0 before the unsigned cast.
    const size_t at = static_cast<size_t>(std::max(0, e.GetPosition()));
    if (vertical)
      viewport_.ScrollToLine(at);
    else
      viewport_.ScrollToColumn(at);
  } else if (t == wxEVT_SCROLLWIN_TOP) {
    if (vertical)
      viewport_.ScrollToLine(0);
    else
      viewport_.ScrollToColumn(0);
  } else if (t == wxEVT_SCROLLWIN_BOTTOM) {
    if (vertical)
      viewport_.Scroll(Key::End);
    else
      viewport_.ScrollToColumn(viewport_.widest());
  } else {
    by = t == wxEVT_SCROLLWIN_LINEUP ? -1 : t == wxEVT_SCROLLWIN_LINEDOWN ? 1 : t == wxEVT_SCROLLWIN_PAGEUP ? -page : page;
    if (vertical)
      viewport_.ScrollLines(by);
    else
      viewport_.ScrollColumns(by);
  }
  // The bars are set from the viewport after each kind of event, so they show the position it
  // really took.
  Changed();
}

}  // namespace kv::mailer
