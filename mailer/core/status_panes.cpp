/*
 * Supplies the status bar's fixed data: the pane specs sit in constants, PaneSet lists them for
 * each mode, and PaneIndex searches such a list by id. The two text functions hold no state and
 * only format numbers.
 */
#include "mailer/core/status_panes.h"

#include <cstdio>

namespace kv::mailer {
namespace {

const PaneSpec kMessagePane{pane::kMessage, "", "Status Bar", -1, ""};
const PaneSpec kPositionPane{pane::kPosition, std::string(38, ' '), "Current position", 0, "Ln 99999, Col 9999"};
const PaneSpec kInsertPane{pane::kInsert, "OVR", "Insert Status", 0, "OVR"};
const PaneSpec kCapsPane{pane::kCapsLock, "CAP", "CapsLock Status", 0, "CAP"};
const PaneSpec kClockPane{pane::kClock, std::string(11, ' '), "Current time", 0, "00:00"};
const PaneSpec kProgressPane{pane::kProgress, "Overall progress", "Overall progress", 200, ""};

}  // namespace

const std::vector<PaneSpec>& PaneSet(bool sending) {
  static const std::vector<PaneSpec> idle{kMessagePane, kPositionPane, kInsertPane, kCapsPane, kClockPane};
  // The progress pane goes in at index 1 and shifts those after it: the clock is index 4 when idle
  // and 5 when sending. An index found for one mode must not be reused in the other.
  static const std::vector<PaneSpec> busy{kMessagePane, kProgressPane, kPositionPane,
                                          kInsertPane,  kCapsPane,     kClockPane};
  return sending ? busy : idle;
}

int PaneIndex(bool sending, int id) {
  const auto& set = PaneSet(sending);
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

std::string ClockText(int hour, int minute) {
  char buf[16];
  // The remainder keeps a positive value to two digits, so 9 and 5 give "09:05".
  std::snprintf(buf, sizeof buf, "%02d:%02d", hour % 100, minute % 100);
  return buf;
}

std::string PositionText(int line, int column) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "Ln %d, Col %d", line + 1, column + 1);
  return buf;
}

}  // namespace kv::mailer
