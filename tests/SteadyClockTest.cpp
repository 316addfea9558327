/*
 * Ties SteadyClock to std::chrono::steady_clock, directly, through its interfaces and after
 * copying or moving. Type properties are asserted at compile time, and the tests pass clocks to
 * shared helpers that compare readings or check destruction.
 */
#include <time/SteadyClock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>
#include <utility>

#include "ClockReadings.h"
#include "TypeProbes.h"

namespace {
using Quorin::TestSupport::DeletingThroughRunsDerivedDestructor;
using Quorin::TestSupport::ExpectCopiesAndMovesReadClock;
using Quorin::TestSupport::ExpectReadsClock;
using Quorin::TestSupport::kHasSixNothrowMembers;
using Quorin::Time::IClock;
using Quorin::Time::ISteadyClock;
using Quorin::Time::SteadyClock;
using Quorin::Time::TimePoint;

static_assert(!std::is_abstract_v<SteadyClock> && kHasSixNothrowMembers<SteadyClock>);
static_assert(std::is_convertible_v<SteadyClock*, ISteadyClock*> &&
              std::is_convertible_v<SteadyClock*, IClock*>);
// The operand is not evaluated, so no clock is created; the const reference also requires Now to
// be callable on a const clock.
static_assert(noexcept(std::declval<const SteadyClock&>().Now()));

// Each reading is the standard steady clock's nanoseconds truncated to whole
// microseconds, so it lies between the truncated readings around it.
TEST(SteadyClock, NowReadsStandardSteadyClock) {
  const SteadyClock clock;
  ExpectReadsClock<std::chrono::steady_clock>(clock);
  ExpectReadsClock<std::chrono::steady_clock>(static_cast<const ISteadyClock&>(clock));
}

TEST(SteadyClock, NeverDecreasesAcrossObjects) {
  const SteadyClock first;
  const SteadyClock second;
  TimePoint last = first.Now();
  for (int i = 0; i < 1000; ++i) {
    // Even steps read second and odd steps first, so each comparison spans two objects. Equality
    // is allowed because readings within the same microsecond truncate to the same value.
    const TimePoint now = (i % 2 == 0 ? second : first).Now();
    ASSERT_LE(last, now);
    last = now;
  }
}

TEST(SteadyClock, CopiesAndMovesReadSameCounter) {
  ExpectCopiesAndMovesReadClock<SteadyClock, std::chrono::steady_clock>();
}

TEST(SteadyClock, DeletionThroughInterfacesFreesWholeObject) {
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<ISteadyClock, SteadyClock>()));
  EXPECT_TRUE((DeletingThroughRunsDerivedDestructor<IClock, SteadyClock>()));
}

}  // namespace
