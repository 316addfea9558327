/*
 * Tests the two hand-driven clocks: time moves only through Advance and Set, the steady clock
 * refuses to go back, and the system clock goes both ways. A refused change must throw the right
 * exception and leave the reading as it was, so the tests check both. Steps at the ends of the
 * 64-bit range run through a shared table helper. The remaining tests compare time_t conversions
 * with SystemClock, cast between the interfaces, and run both clocks from many threads at once.
 */
#include <time/testing/ManualClock.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <time/SystemClock.h>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;
using Quorin::Time::Testing::ManualSteadyClock;
using Quorin::Time::Testing::ManualSystemClock;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TimePoint At(std::int64_t us) {
  return TimePoint(Duration(us));
}

// Runs `change` and expects it to throw E with `why` in its message.
template <typename E, typename F>
void ExpectThrowSaying(F change, const std::string& why) {
  // An exception of another type is not caught here; it leaves the helper and GoogleTest reports
  // it as a failure of the test.
  try {
    change();
    ADD_FAILURE() << "nothing thrown";
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
  }
}

TEST(ManualSteadyClock, StartsWhereToldAndMovesOnlyWhenTold) {
  EXPECT_EQ(ManualSteadyClock().Now(), TimePoint{});
  ManualSteadyClock clock(At(-5));
  EXPECT_EQ(clock.Now(), At(-5));
  clock.Advance(Duration(7));
  EXPECT_EQ(clock.Now(), At(2));
  clock.Advance(Duration(0));
  clock.Set(At(2));
  EXPECT_EQ(clock.Now(), At(2));
  clock.Set(At(kMax));
  EXPECT_EQ(clock.Now(), At(kMax));
}

// The step kMin would land inside the range (100 + kMin), so it must be refused for its direction
// with invalid_argument, not with overflow_error.
TEST(ManualSteadyClock, RefusesToGoBackAndChangesNothing) {
  ManualSteadyClock clock(At(100));
  ExpectThrowSaying<std::invalid_argument>([&] { clock.Advance(Duration(-1)); }, "never goes back");
  ExpectThrowSaying<std::invalid_argument>([&] { clock.Advance(Duration(kMin)); },
                                           "never goes back");
  ExpectThrowSaying<std::invalid_argument>([&] { clock.Set(At(99)); }, "earlier");
  ExpectThrowSaying<std::invalid_argument>([&] { clock.Set(At(kMin)); }, "earlier");
  EXPECT_EQ(clock.Now(), At(100));
}

// `fits` says whether start + step stays within the signed 64-bit range.
struct AdvanceCase {
  std::int64_t start;
  std::int64_t step;
  bool fits;
};

// Each case on a fresh Clock: the step lands, or it throws std::overflow_error
// and the clock keeps its time.
template <typename Clock, std::size_t N>
void ExpectAdvances(const AdvanceCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.step));
    Clock clock(At(c.start));
    if (c.fits) {
      clock.Advance(Duration(c.step));
      // The sum is formed only in this branch; for a case that does not fit it would itself be
      // signed overflow.
      EXPECT_EQ(clock.Now().time_since_epoch().count(), c.start + c.step);
    } else {
      ExpectThrowSaying<std::overflow_error>([&] { clock.Advance(Duration(c.step)); }, "range");
      EXPECT_EQ(clock.Now(), At(c.start));
    }
  }
}

// The cases come in pairs around the limit: kMax - 1 takes a step of 1 but not 2, and 0 takes kMax
// but 1 does not. From kMin a step of kMax ends at -1. Negative steps are left out because this
// clock rejects them with another exception.
TEST(ManualSteadyClock, AdvanceStopsAtTheEndOfTheRange) {
  const AdvanceCase cases[] = {
      {kMax - 1, 1, true}, {kMax - 1, 2, false}, {kMax, 0, true},    {kMax, 1, false},
      {0, kMax, true},     {1, kMax, false},     {kMin, kMax, true},
  };
  ExpectAdvances<ManualSteadyClock>(cases);
}

// Both ends are limits here. kMax + kMin is -1 and fits, while -1 + kMin falls one below the
// range. The final Set goes back from 100 to kMin, which the steady clock would refuse.
TEST(ManualSystemClock, GoesBothWaysWithinTheRange) {
  const AdvanceCase cases[] = {
      {0, -1, true},      {kMin + 1, -1, true}, {kMin + 1, -2, false}, {kMin, -1, false},
      {kMax, kMin, true}, {kMax - 1, 2, false}, {-1, kMin, false},
  };
  ExpectAdvances<ManualSystemClock>(cases);
  ManualSystemClock clock(At(100));
  clock.Set(At(kMin));
  EXPECT_EQ(clock.Now(), At(kMin));
}

TEST(ManualSystemClock, ConvertsExactlyAsSystemClock) {
  const SystemClock real;
  const ManualSystemClock manual;
  // The expected values come from the real clock, so this demands agreement rather than a
  // particular rounding. The values on both sides of zero and next to whole seconds are where
  // rounding modes differ.
  for (const std::int64_t us :
       {std::int64_t{0}, std::int64_t{1'999'999}, std::int64_t{-1}, std::int64_t{-999'999},
        std::int64_t{-1'000'000}, std::int64_t{922'337'203'685'477'580}, kMax, kMin}) {
    EXPECT_EQ(manual.ToTimeT(At(us)), real.ToTimeT(At(us))) << us;
  }
  // 9'223'372'036'854 is the last whole second whose microseconds fit in 64 bits; one more second
  // is past the end.
  for (const std::int64_t s : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{9'223'372'036'854},
                               std::int64_t{9'223'372'036'855}, kMax, kMin}) {
    EXPECT_EQ(manual.FromTimeT(s), real.FromTimeT(s)) << s;
  }
}

// The clocks are built by the testing library and cast here, across its
// boundary: the casts find the interfaces the core and this test know.
TEST(ManualClocks, CastBetweenTheirInterfaces) {
  ManualSteadyClock steady;
  ManualSystemClock system;
  // Held through the root interface so that the casts below must look up the type at run time.
  Quorin::Time::IClock* steady_root = &steady;
  Quorin::Time::IClock* system_root = &system;
  EXPECT_EQ(dynamic_cast<Quorin::Time::ISteadyClock*>(steady_root), &steady);
  EXPECT_EQ(dynamic_cast<ManualSteadyClock*>(steady_root), &steady);
  EXPECT_EQ(dynamic_cast<Quorin::Time::ISystemClock*>(system_root), &system);
  EXPECT_EQ(dynamic_cast<Quorin::Time::ISteadyClock*>(system_root), nullptr);
}

// Four threads advance, one sets the clock to a reading it took earlier (a
// no-op unless it lost a race, which must then throw), three read and check
// that the steady clock never goes back. No step may be lost.
TEST(ManualClocks, NowAdvanceAndSetAreSafeFromManyThreads) {
  constexpr int kSteps = 20'000;
  ManualSteadyClock steady;
  ManualSystemClock system;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) {
        steady.Advance(Duration(1));
        // Each thread does 10,000 steps of +3 and 10,000 of -1, a net 20,000, so both clocks
        // should end at the same total.
        system.Advance(Duration(i % 2 == 0 ? 3 : -1));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSteps; ++i) {
      try {
        // If another thread advances between the reading and the Set, the reading is already
        // earlier than the clock. Accepting it would undo that step and the final total would come
        // out short.
        steady.Set(steady.Now());
      } catch (const std::invalid_argument&) {
      }
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      TimePoint last = steady.Now();
      for (int i = 0; i < kSteps; ++i) {
        const TimePoint now = steady.Now();
        // A fatal assertion returns from this lambda only, so the other threads run on and can
        // still be joined. The system clock's readings are not compared, since it also steps back.
        ASSERT_GE(now, last);
        last = now;
        (void)system.Now();
      }
    });
  }
  // The threads hold references to the local clocks, and the totals are final only after the last
  // one has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(steady.Now(), At(4 * kSteps));
  EXPECT_EQ(system.Now(), At(4 * kSteps));
}

}  // namespace
