/*
 * Pins down how a thread setting becomes a number of progress bars and where each bar, label and
 * caption sits. Settings 1 to 20 are kept, while 0 and larger values fall back to 10.
 */
#include "mailer/views/progress_layout.h"

#include <gtest/gtest.h>

namespace kv::mailer::views {
namespace {

TEST(ProgressLayout, BarCountFromTheThreadSetting) {
  struct Case {
    unsigned long setting;
    int bars;
  } cases[] = {{0, 10}, {1, 1}, {4, 4}, {20, 20}, {21, 10}, {25, 10}, {0xFFFFFFFFul, 10}};
  for (const Case& c : cases) EXPECT_EQ(ProgressBarCount(c.setting), c.bars) << c.setting;
}

TEST(ProgressLayout, FourColumnsOfSixtyUnits) {
  const auto cols = ProgressColumns(4);
  ASSERT_EQ(cols.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // For i = 2 the label starts at 130, so the bar spans 145 to 175, centred under a label of 130
    // to 190.
    const int left = 10 + i * 60;
    EXPECT_EQ(cols[i].bar, (DluRect{left + 15, 65, left + 45, 100}));
    EXPECT_EQ(cols[i].label, (DluRect{left, 55, left + 60, 63}));
    EXPECT_EQ(cols[i].text, std::to_string(i + 1));
  }
}

TEST(ProgressLayout, TenAndTwentyColumnsStayInsideTheWindow) {
  for (int n : {10, 20}) {
    const auto cols = ProgressColumns(n);
    ASSERT_EQ(cols.size(), static_cast<size_t>(n));
    EXPECT_LE(cols.back().label.right, 250);
    for (const BarColumn& c : cols) EXPECT_LT(c.bar.left, c.bar.right);
  }
  EXPECT_TRUE(ProgressColumns(0).empty());
}

}  // namespace
}  // namespace kv::mailer::views
