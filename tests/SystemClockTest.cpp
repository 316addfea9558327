/*
 * Checks SystemClock's readings against std::chrono::system_clock and its conversions between time
 * points in microseconds and whole seconds. The conversion tables cover truncation toward zero,
 * the last exact value on either side, and the wrapped results beyond it. The round trip tests
 * then chain ToTimeT and FromTimeT, whose exact ranges differ, so a value can survive one step and
 * wrap in the other.
 */
#include <time/SystemClock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ClockReadings.h"
#include "TypeProbes.h"

namespace {
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::ExpectCopiesAndMovesReadClock;
using Quorin::TestSupport::ExpectReadsClock;
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;

static_assert(!std::is_abstract_v<SystemClock> && kHasSixNothrowMembers<SystemClock>);
static_assert(std::is_convertible_v<SystemClock*, ISystemClock*> &&
              std::is_convertible_v<SystemClock*, IClock*>);
static_assert(noexcept(std::declval<const SystemClock&>().Now()));
static_assert(noexcept(std::declval<const SystemClock&>().ToTimeT(std::declval<TimePoint&>())));
static_assert(noexcept(std::declval<const SystemClock&>().FromTimeT(0)));

// Builds a time point from a raw count of microseconds since the epoch, negative for times before
// it.
TimePoint At(std::int64_t microseconds) {
  return TimePoint(Duration(microseconds));
}

// Expected values past the exact ranges were computed by hand: the exact
// product reduced modulo 2^64 into the signed range, then divided.
TEST(SystemClock, ToTimeT) {
  struct Case {
    std::int64_t microseconds;
    std::int64_t seconds;
  };
  // 1,999,999 times 10 is 19,999,990, and dividing by 10,000,000 cuts that to 1. Past the limit,
  // 922,337,203,685,477,581 times 10 is 9,223,372,036,854,775,810; less 2^64 that is
  // -9,223,372,036,854,775,806, which divides to -922,337,203,685.
  const Case cases[] = {
      {0, 0},
      {1'999'999, 1},
      {2'000'000, 2},
      {-1, 0},
      {-999'999, 0},
      {-1'000'000, -1},
      {-1'999'999, -1},
      {922'337'203'685'477'580, 922'337'203'685},
      {-922'337'203'685'477'580, -922'337'203'685},
      // Just past the exact range: the product by 10 wraps.
      {922'337'203'685'477'581, -922'337'203'685},
      {-922'337'203'685'477'581, 922'337'203'685},
      {INT64_MIN, 0},  // INT64_MIN * 10 == 0 mod 2^64
      {INT64_MAX, 0},  // INT64_MAX * 10 == -10 mod 2^64
  };
  const SystemClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(clock.ToTimeT(At(c.microseconds)), c.seconds);
  }
  // Both extremes give 0, as in the last two rows: the wrapped products 0 and -10 both vanish in
  // the division.
  EXPECT_EQ(clock.ToTimeT(TimePoint::min()), 0);
  EXPECT_EQ(clock.ToTimeT(TimePoint::max()), 0);
}

TEST(SystemClock, FromTimeT) {
  struct Case {
    std::int64_t seconds;
    std::int64_t microseconds;
  };
  // 9,223,372,036,855 seconds are 9,223,372,036,855,000,000 microseconds, more than INT64_MAX;
  // taking off 2^64 leaves -9,223,372,036,854,551,616.
  const Case cases[] = {
      {-1, -1'000'000},
      {0, 0},
      {9'223'372'036'854, 9'223'372'036'854'000'000},
      {-9'223'372'036'854, -9'223'372'036'854'000'000},
      // Just past the exact range: the product by 1,000,000 wraps.
      {9'223'372'036'855, -9'223'372'036'854'551'616},
      {-9'223'372'036'855, 9'223'372'036'854'551'616},
      {INT64_MIN, 0},           // INT64_MIN * 10^6 == 0 mod 2^64
      {INT64_MAX, -1'000'000},  // INT64_MAX * 10^6 == -10^6 mod 2^64
  };
  const SystemClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(clock.FromTimeT(c.seconds).time_since_epoch().count(), c.microseconds);
  }
  EXPECT_EQ(clock.FromTimeT(0), TimePoint{});
}

TEST(SystemClock, SecondsRoundTrip) {
  struct Case {
    std::int64_t seconds;
    std::int64_t back;
  };
  // For 922,337,203,686 the FromTimeT step is still exact. The product by 10 is then
  // 9,223,372,036,860,000,000, which wraps to -9,223,372,036,849,551,616 and divides to
  // -922,337,203,684.
  const Case cases[] = {
      {922'337'203'685, 922'337'203'685},
      {-922'337'203'685, -922'337'203'685},
      {0, 0},
      // One second further the product by 10 inside ToTimeT wraps.
      {922'337'203'686, -922'337'203'684},
      {-922'337'203'686, 922'337'203'684},
  };
  const SystemClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(clock.ToTimeT(clock.FromTimeT(c.seconds)), c.back);
  }
}

TEST(SystemClock, TimePointRoundTripDropsFractionTowardZero) {
  struct Case {
    std::int64_t microseconds;
    std::int64_t back;
  };
  // -1,500,000 comes back as -1,000,000; rounding down instead of toward zero would give
  // -2,000,000.
  const Case cases[] = {
      {1'500'000, 1'000'000},
      {-1'500'000, -1'000'000},
      {-999'999, 0},
      {922'337'203'685'477'580, 922'337'203'685'000'000},
      {-922'337'203'685'477'580, -922'337'203'685'000'000},
  };
  const SystemClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(clock.FromTimeT(clock.ToTimeT(At(c.microseconds))).time_since_epoch().count(),
              c.back);
  }
}

TEST(SystemClock, NowReadsStandardSystemClock) {
  const SystemClock clock;
  ExpectReadsClock<std::chrono::system_clock>(clock);
  // Reads the same object again through the interface, which goes through virtual dispatch.
  ExpectReadsClock<std::chrono::system_clock>(static_cast<const ISystemClock&>(clock));
}

TEST(SystemClock, CopiesAndMovesReadSameClock) {
  ExpectCopiesAndMovesReadClock<SystemClock, std::chrono::system_clock>();
}

TEST(SystemClock, DeletionThroughInterfacesFreesWholeObject) {
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ISystemClock, SystemClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, SystemClock>()));
}

}  // namespace
