#include <time/ChronoConversions.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

namespace {
using Quorin::Time::DurationFromChrono;
using Quorin::Time::FromChronoSteadyTime;
using Quorin::Time::FromChronoSystemTime;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;
using Quorin::Time::ToChronoSteadyTime;
using Quorin::Time::ToChronoSystemTime;
using Us = Quorin::Time::Duration;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Usable in constant expressions, so a deadline can be a constant.
static_assert(DurationFromChrono(std::chrono::nanoseconds(1'500)) == Us(1));
static_assert(ToChronoSteadyTime(TimePoint(Us(2))).time_since_epoch() ==
              std::chrono::microseconds(2));

struct Case {
  std::int64_t from;
  std::int64_t to;
};

// Nanoseconds to microseconds truncates toward zero; the ends of the range
// give the truncated ends, never a wrapped value.
TEST(ChronoConversions, NanosecondsTruncateTowardZero) {
  const Case cases[] = {
      {kMin, kMin / 1000},
      {-1'001, -1},
      {-1'000, -1},
      {-999, 0},
      {-1, 0},
      {0, 0},
      {1, 0},
      {999, 0},
      {1'000, 1},
      {1'001, 1},
      {kMax, kMax / 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationFromChrono(std::chrono::nanoseconds(c.from)).count(), c.to) << c.from;
  }
}

// Coarser units scale up and saturate at the first value that overflows.
TEST(ChronoConversions, CoarserUnitsSaturateWhenScaled) {
  constexpr std::int64_t kLastSecond = kMax / 1'000'000;  // 9,223,372,036,854
  const Case seconds[] = {
      {kMin, kMin},
      {-kLastSecond - 1, kMin},
      {-kLastSecond, -kLastSecond * 1'000'000},
      {-1, -1'000'000},
      {0, 0},
      {1, 1'000'000},
      {kLastSecond, kLastSecond * 1'000'000},
      {kLastSecond + 1, kMax},
      {kMax, kMax},
  };
  for (const Case& c : seconds) {
    EXPECT_EQ(DurationFromChrono(std::chrono::seconds(c.from)).count(), c.to) << c.from;
  }
  using Hours = std::chrono::duration<std::int64_t, std::ratio<3600>>;
  EXPECT_EQ(DurationFromChrono(Hours::max()), Us::max());
  EXPECT_EQ(DurationFromChrono(Hours::min()), Us::min());
  EXPECT_EQ(DurationFromChrono(std::chrono::microseconds::min()), Us::min());
}

// Unsigned counts above the signed range saturate instead of turning negative.
TEST(ChronoConversions, UnsignedCountsSaturate) {
  using U64Us = std::chrono::duration<std::uint64_t, std::micro>;
  using U32Ms = std::chrono::duration<std::uint32_t, std::milli>;
  EXPECT_EQ(DurationFromChrono(U64Us(std::numeric_limits<std::uint64_t>::max())), Us::max());
  EXPECT_EQ(DurationFromChrono(U64Us(static_cast<std::uint64_t>(kMax))), Us::max());
  EXPECT_EQ(DurationFromChrono(U64Us(static_cast<std::uint64_t>(kMax) + 1)), Us::max());
  EXPECT_EQ(DurationFromChrono(U32Ms(std::numeric_limits<std::uint32_t>::max())).count(),
            std::int64_t{std::numeric_limits<std::uint32_t>::max()} * 1000);
}

// Periods that are neither n us nor 1/n us: 2/3 us and 3/2 us per tick.
TEST(ChronoConversions, FractionalPeriodsTruncateTowardZero) {
  using TwoThirdsUs = std::chrono::duration<std::int64_t, std::ratio<2, 3'000'000>>;
  using ThreeHalvesUs = std::chrono::duration<std::int64_t, std::ratio<3, 2'000'000>>;
  const Case twoThirds[] = {
      {kMin, -6'148'914'691'236'517'205},  // -2^64 / 3 = -6,148,914,691,236,517,205.33
      {-2, -1},
      {-1, 0},
      {0, 0},
      {1, 0},
      {2, 1},
      {3, 2},
      {kMax, 6'148'914'691'236'517'204},  // (2^64 - 2) / 3
  };
  for (const Case& c : twoThirds) {
    EXPECT_EQ(DurationFromChrono(TwoThirdsUs(c.from)).count(), c.to) << c.from;
  }
  constexpr std::int64_t kLastTick = kMax / 3 * 2;  // 6,148,914,691,236,517,204 ticks
  const Case threeHalves[] = {
      {kMin, kMin},
      {-kLastTick - 2, kMin},
      {-3, -4},
      {-1, -1},
      {0, 0},
      {1, 1},
      {3, 4},
      {kLastTick, kLastTick / 2 * 3},
      {kLastTick + 2, kMax},
      {kMax, kMax},
  };
  for (const Case& c : threeHalves) {
    EXPECT_EQ(DurationFromChrono(ThreeHalvesUs(c.from)).count(), c.to) << c.from;
  }
}

// The standard clocks count nanoseconds with the platforms this project
// targets; the exact tables below hold for that period.
template <typename Clock, typename From, typename To>
void ExpectTimePointBoundaries(From fromChrono, To toChrono) {
  using ClockPoint = typename Clock::time_point;
  using ClockDuration = typename Clock::duration;
  // Both ends of the standard clock's range and +-1 around its epoch.
  EXPECT_EQ(fromChrono(ClockPoint::max()), TimePoint(DurationFromChrono(ClockDuration::max())));
  EXPECT_EQ(fromChrono(ClockPoint::min()), TimePoint(DurationFromChrono(ClockDuration::min())));
  EXPECT_EQ(fromChrono(ClockPoint(ClockDuration(0))), TimePoint());
  EXPECT_EQ(fromChrono(ClockPoint(ClockDuration(1))),
            TimePoint(DurationFromChrono(ClockDuration(1))));
  EXPECT_EQ(fromChrono(ClockPoint(ClockDuration(-1))),
            TimePoint(DurationFromChrono(ClockDuration(-1))));
  // Back to std::chrono: exact near the epoch, saturated at the ends.
  EXPECT_EQ(toChrono(TimePoint()), ClockPoint(ClockDuration(0)));
  EXPECT_EQ(toChrono(TimePoint(Us(1))).time_since_epoch(), std::chrono::microseconds(1));
  EXPECT_EQ(toChrono(TimePoint(Us(-1))).time_since_epoch(), std::chrono::microseconds(-1));
  if constexpr (std::ratio_less_v<typename Clock::period, std::micro>) {
    EXPECT_EQ(toChrono(TimePoint::max()), ClockPoint::max());
    EXPECT_EQ(toChrono(TimePoint::min()), ClockPoint::min());
  }
  if constexpr (std::is_same_v<typename Clock::period, std::nano>) {
    const Case toNanoseconds[] = {
        {kMin, kMin},
        {kMin / 1000 - 1, kMin},
        {kMin / 1000, kMin / 1000 * 1000},
        {-1, -1'000},
        {0, 0},
        {1, 1'000},
        {kMax / 1000, kMax / 1000 * 1000},
        {kMax / 1000 + 1, kMax},
        {kMax, kMax},
    };
    for (const Case& c : toNanoseconds) {
      EXPECT_EQ(toChrono(TimePoint(Us(c.from))).time_since_epoch().count(), c.to) << c.from;
    }
    const Case fromNanoseconds[] = {
        {kMin, kMin / 1000}, {-1'001, -1}, {-1, 0}, {0, 0}, {1, 0}, {1'999, 1}, {kMax, kMax / 1000},
    };
    for (const Case& c : fromNanoseconds) {
      EXPECT_EQ(fromChrono(ClockPoint(ClockDuration(c.from))).time_since_epoch().count(), c.to)
          << c.from;
    }
  }
}

TEST(ChronoConversions, SteadyTimePointsSaturateAtTheEnds) {
  ExpectTimePointBoundaries<std::chrono::steady_clock>(
      [](std::chrono::steady_clock::time_point t) { return FromChronoSteadyTime(t); },
      [](TimePoint t) { return ToChronoSteadyTime(t); });
}

TEST(ChronoConversions, SystemTimePointsSaturateAtTheEnds) {
  ExpectTimePointBoundaries<std::chrono::system_clock>(
      [](std::chrono::system_clock::time_point t) { return FromChronoSystemTime(t); },
      [](TimePoint t) { return ToChronoSystemTime(t); });
}

// Every microsecond TimePoint within the standard clock's range survives the
// round trip; a standard time point comes back truncated to whole microseconds.
TEST(ChronoConversions, RoundTrips) {
  const std::int64_t microseconds[] = {kMin / 1000, -1'000'001, -1, 0, 1, 1'000'001, kMax / 1000};
  for (const std::int64_t us : microseconds) {
    const TimePoint time{Us(us)};
    EXPECT_EQ(FromChronoSteadyTime(ToChronoSteadyTime(time)), time) << us;
    EXPECT_EQ(FromChronoSystemTime(ToChronoSystemTime(time)), time) << us;
  }
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_EQ(ToChronoSteadyTime(FromChronoSteadyTime(steady)),
            std::chrono::time_point_cast<std::chrono::microseconds>(steady));
}

// A converted reading is what the library's clock reads at that instant: same
// epoch, same unit, same truncation. A wall clock set back between the
// readings shows as `after` before `before`, and that attempt is not judged.
template <typename StdClock, typename Convert>
void ExpectReadingBetweenConverted(const Quorin::Time::IClock& clock, Convert convert) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const TimePoint before = convert(StdClock::now());
    const TimePoint reading = clock.Now();
    const TimePoint after = convert(StdClock::now());
    if (after < before) continue;
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
    return;
  }
  ADD_FAILURE() << "the clock went back in every attempt";
}

TEST(ChronoConversions, ReadingsMatchTheLibraryClocks) {
  ExpectReadingBetweenConverted<std::chrono::steady_clock>(
      SteadyClock(),
      [](std::chrono::steady_clock::time_point t) { return FromChronoSteadyTime(t); });
  const SystemClock systemClock;
  ExpectReadingBetweenConverted<std::chrono::system_clock>(
      systemClock, [](std::chrono::system_clock::time_point t) { return FromChronoSystemTime(t); });
  EXPECT_EQ(ToChronoSystemTime(systemClock.FromTimeT(86'400)).time_since_epoch(),
            std::chrono::hours(24));
}

}  // namespace
