/*
 * Fixes the contract of the time types and the clock interfaces, mostly at compile time, so that a
 * break stops the build. Stub clocks that return the epoch make each abstract interface concrete,
 * and the type probes and deletion tests then work on those stubs. The run-time tests cover
 * truncation, and whether an object that inherits two clock interfaces still has a single IClock.
 */
#include <time/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

#include "TypeProbes.h"

namespace {
using Quorin::TestSupport::BothReferences;
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::HasCopyAssignment;
using Quorin::TestSupport::HasMoveAssignment;
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::TimePoint;

// The tests pass plain counts around as signed 64-bit microseconds, so another tick or
// representation would change what their numbers mean.
static_assert(std::is_same_v<Duration, std::chrono::duration<std::int64_t, std::micro>>);
// IClock serves only as a tag here. All clocks share it, which is why their readings have one
// type.
static_assert(std::is_same_v<TimePoint, std::chrono::time_point<IClock, Duration>>);

// Interfaces: abstract, no data, virtual destructor at the root.
static_assert(std::is_abstract_v<IClock> && std::is_abstract_v<ISystemClock> &&
              std::is_abstract_v<ISteadyClock>);
static_assert(std::has_virtual_destructor_v<IClock> &&
              std::has_virtual_destructor_v<ISystemClock> &&
              std::has_virtual_destructor_v<ISteadyClock>);
static_assert(std::is_base_of_v<IClock, ISystemClock> && std::is_base_of_v<IClock, ISteadyClock>);

// Minimal concrete clocks: what a client deriving from each interface gets.
struct RootClock : IClock {
  TimePoint Now() const override { return {}; }
};
struct WallClock : ISystemClock {
  TimePoint Now() const override { return {}; }
  std::int64_t ToTimeT(const TimePoint&) const override { return 0; }
  TimePoint FromTimeT(std::int64_t) const override { return {}; }
};
// Now alone makes this class concrete, so ISteadyClock adds no pure virtual function of its own.
struct MonotonicClock : ISteadyClock {
  TimePoint Now() const override { return {}; }
};
// A class with virtual functions normally carries one hidden pointer. Any data member in IClock
// would push the size past that.
static_assert(sizeof(RootClock) == sizeof(void*), "IClock holds no data");
static_assert(kHasSixNothrowMembers<RootClock> && kHasSixNothrowMembers<WallClock> &&
              kHasSixNothrowMembers<MonotonicClock>);

// IClock: copy operations, no move operations, so moving copies.
static_assert(HasCopyAssignment<IClock>::value && !HasMoveAssignment<IClock>::value);
// Compiles only while IClock has no move constructor: with one, initializing
// an IClock from BothReferences<IClock> would be ambiguous.
struct MovesIClockByCopy : IClock {
  explicit MovesIClockByCopy(const BothReferences<IClock>& source) : IClock(source) {}
  TimePoint Now() const override { return {}; }
};
// ISystemClock declares all six itself.
static_assert(HasCopyAssignment<ISystemClock>::value && HasMoveAssignment<ISystemClock>::value);

// One IClock in an object that reaches it along two paths.
struct WallAndMonotonic : ISystemClock, ISteadyClock {
  // This one override serves both interfaces, because they share the same IClock.
  TimePoint Now() const override { return {}; }
  std::int64_t ToTimeT(const TimePoint&) const override { return 0; }
  TimePoint FromTimeT(std::int64_t) const override { return {}; }
};
// With two separate IClock parts the conversion would be ambiguous and the trait false.
static_assert(std::is_convertible_v<WallAndMonotonic*, IClock*>, "IClock is a virtual base");

TEST(TimePoint, DefaultIsEpoch) {
  EXPECT_EQ(TimePoint{}.time_since_epoch().count(), 0);
}

TEST(Duration, ConversionsTruncateTowardZero) {
  using HundredNs = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  struct Case {
    std::int64_t count;
    bool nanoseconds;  // otherwise 100-ns units
    std::int64_t microseconds;
  };
  // For example, -15 units of 100 ns are -1,500 ns or -1.5 us, which must give -1, where rounding
  // down would give -2. The INT64_MIN row checks that the smallest count converts without
  // overflow.
  const Case cases[] = {
      {-15, false, -1}, {15, false, 1},   {-9'999, true, -9}, {9'999, true, 9},
      {-999, true, 0},  {1'999, true, 1}, {2'000, true, 2},   {INT64_MIN, true, INT64_MIN / 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const Duration d = c.nanoseconds
                           ? std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(c.count))
                           : std::chrono::duration_cast<Duration>(HundredNs(c.count));
    EXPECT_EQ(d.count(), c.microseconds);
  }
}

TEST(TimePoint, OneTypeForEveryClock) {
  // Readings of different clocks compare without complaint; the result means nothing.
  const TimePoint wall{Duration(1)};
  const TimePoint steady{Duration(2)};
  EXPECT_LT(wall, steady);
}

TEST(IClock, OneRootAlongTwoPaths) {
  WallAndMonotonic clock;
  // The casts force each conversion to IClock to go through its own interface. Two IClock parts
  // would show up as two different addresses.
  const IClock* viaSystem = static_cast<ISystemClock*>(&clock);
  const IClock* viaSteady = static_cast<ISteadyClock*>(&clock);
  EXPECT_EQ(viaSystem, viaSteady);
}

TEST(IClock, DeletionThroughEveryInterfaceDestroysWholeObject) {
  // The pairs delete each stub through the root and, where it has one, through its nearer
  // interface too.
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, RootClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, WallClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ISystemClock, WallClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, MonotonicClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ISteadyClock, MonotonicClock>()));
}

}  // namespace
