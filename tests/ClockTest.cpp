#include <time/Clock.h>

#include <gtest/gtest.h>

namespace {
using Quorin::Time::Duration;
using Quorin::Time::TimePoint;

TEST(TimePoint, DefaultIsEpoch) {
  EXPECT_EQ(TimePoint{}.time_since_epoch().count(), 0);
}
}  // namespace
