#include <time/SystemClock.h>

#include <gtest/gtest.h>

namespace {
TEST(SystemClock, ToTimeTTruncatesTowardZero) {
  const Quorin::Time::SystemClock clock;
  EXPECT_EQ(clock.ToTimeT(Quorin::Time::TimePoint(Quorin::Time::Duration(-1))), 0);
}
}  // namespace
