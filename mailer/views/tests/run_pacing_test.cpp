// The pace at which the windows follow a run: one flush per burst of
// events, at most one per interval; idle-time updates at most once per
// interval; a clock that steps back never stalls either.
#include <gtest/gtest.h>

#include "mailer/views/run_pacing.h"

namespace kv::mailer::views {
namespace {

TEST(FlushPacer, OneFlushPerBurstAndAtMostOnePerInterval) {
  FlushPacer p(100);
  // The first change of a quiet window is shown right after the events
  // waiting now; further changes of the burst ride on it.
  EXPECT_EQ(p.Schedule(1000), std::optional<int64_t>(0));
  EXPECT_EQ(p.Schedule(1001), std::nullopt);
  EXPECT_TRUE(p.pending());
  EXPECT_TRUE(p.Begin(1002));
  // The timer's flush of the same burst finds nothing to do.
  EXPECT_FALSE(p.Begin(1003));
  // A burst 30 ms later waits for the rest of the interval.
  EXPECT_EQ(p.Schedule(1032), std::optional<int64_t>(70));
  EXPECT_TRUE(p.Begin(1102));
  // After a whole interval: at once again.
  EXPECT_EQ(p.Schedule(1202), std::optional<int64_t>(0));
}

TEST(FlushPacer, AClockSteppingBackFlushesAtOnce) {
  FlushPacer p(100);
  ASSERT_EQ(p.Schedule(5000), std::optional<int64_t>(0));
  ASSERT_TRUE(p.Begin(5000));
  EXPECT_EQ(p.Schedule(4000), std::optional<int64_t>(0));
}

TEST(IdlePacer, AtMostOncePerInterval) {
  IdlePacer p(250);
  const struct {
    int64_t now;
    bool due;
  } cases[] = {{1000, true}, {1100, false}, {1249, false}, {1250, true}, {1300, false}, {900, true}, {901, false}};
  for (const auto& c : cases) EXPECT_EQ(p.Due(c.now), c.due) << c.now;
}

}  // namespace
}  // namespace kv::mailer::views
