// The send progress window without a window: how many per-thread bars it
// has and where they and their number labels sit, in dialog units.
#pragma once
#include <string>
#include <vector>

namespace kv::mailer::views {

inline constexpr const char* kTerminating = "Terminating, please wait...";
inline constexpr const char* kRetryFormat = "Retry %d of %d";

// Threads\ThreadCount as the window reads it once: 1..20 kept, anything
// else (missing, 0, 25) 10.
int ProgressBarCount(unsigned long threadCountSetting);

struct DluRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DluRect&) const = default;
};
struct BarColumn {
  DluRect bar;    // the vertical bar
  DluRect label;  // its number above it
  std::string text;
};
// N columns of 240 / N dialog units from x = 10: the bar narrowed by a
// quarter column on each side (top 65, bottom 100), the label over the whole
// column (top 55, bottom 63).
std::vector<BarColumn> ProgressColumns(int n);

}  // namespace kv::mailer::views
