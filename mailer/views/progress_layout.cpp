/*
 * Works out the progress bar count and the column rectangles from plain numbers.
 */
#include "mailer/views/progress_layout.h"

#include "shared/sending_settings.h"

namespace kv::mailer::views {

int ProgressBarCount(unsigned long threadCountSetting) {
  const DWORD v = threadCountSetting > 0xFFFFFFFFul ? 0 : static_cast<DWORD>(threadCountSetting);
  return static_cast<int>(kv::shared::BoundedThreadCount(v));
}

std::vector<BarColumn> ProgressColumns(int n) {
  std::vector<BarColumn> out;
  if (n <= 0) return out;
  // Integer division drops the remainder: n = 7 gives w = 34, so the last column ends at 248 and
  // the first bar spans 18 to 36.
  const int w = 240 / n;
  for (int i = 1; i <= n; ++i) {
    const int left = 10 + (i - 1) * w, right = 10 + i * w;
    BarColumn c;
    c.bar = {left + w / 4, 65, right - w / 4, 100};
    c.label = {left, 55, right, 63};
    c.text = std::to_string(i);
    out.push_back(c);
  }
  return out;
}

}  // namespace kv::mailer::views
