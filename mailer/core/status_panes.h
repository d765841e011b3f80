// The status bar's two pane sets (idle and sending), their tips and widths,
// and the texts written into the panes.
#pragma once
#include <string>
#include <vector>

namespace kv::mailer {

namespace pane {
inline constexpr int kMessage = 0;
inline constexpr int kCapsLock = 59137;
inline constexpr int kInsert = 59140;
inline constexpr int kProgress = 59142;
inline constexpr int kClock = 59143;
inline constexpr int kPosition = 59144;
}  // namespace pane

struct PaneSpec {
  int id;
  std::string text;   // initial text; runs of spaces reserve the width
  std::string tip;
  int fixedWidth;     // pixels; 0: the width of `text` or `sample`, the wider; -1: stretches
  std::string sample; // the widest text the pane shows
};

// The panes of one mode, in order.
const std::vector<PaneSpec>& PaneSet(bool sending);
// Index of pane `id` in a mode, -1 when that mode has no such pane.
int PaneIndex(bool sending, int id);
// The pane the clock is written to: always the last.
inline int ClockPaneIndex(bool sending) { return static_cast<int>(PaneSet(sending).size()) - 1; }

// "HH:MM" of the clock pane.
std::string ClockText(int hour, int minute);
// "Ln %d, Col %d" from a 0-based caret position.
std::string PositionText(int line, int column);

}  // namespace kv::mailer
