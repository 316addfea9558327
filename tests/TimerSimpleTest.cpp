#include <core/TimerSimple.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>

#include "WrapReference.h"

namespace {
using Quorin::Core::TimerSimple;
using Quorin::TestSupport::WideInt;

static_assert(!std::is_default_constructible_v<TimerSimple>);
static_assert(!std::is_copy_constructible_v<TimerSimple> &&
              !std::is_move_constructible_v<TimerSimple>);
static_assert(!std::is_copy_assignable_v<TimerSimple> && !std::is_move_assignable_v<TimerSimple>);
static_assert(std::is_constructible_v<TimerSimple, std::int64_t&> &&
                  !std::is_convertible_v<std::int64_t&, TimerSimple>,
              "explicit, from a counter");
static_assert(!std::is_constructible_v<TimerSimple, std::int64_t> &&
              !std::is_constructible_v<TimerSimple, std::int64_t&&> &&
              !std::is_constructible_v<TimerSimple, const std::int64_t&> &&
              !std::is_constructible_v<TimerSimple, int&>);
static_assert(!std::is_polymorphic_v<TimerSimple> && std::is_nothrow_destructible_v<TimerSimple>);
static_assert(noexcept(std::declval<const TimerSimple&>().Elapsed()));

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Spins (no sleep) until the scope has lasted `microseconds`; returns the last
// Elapsed.
std::int64_t SpinUntilElapsed(const TimerSimple& scope, std::int64_t microseconds) {
  std::int64_t elapsed = scope.Elapsed();
  while (elapsed < microseconds) elapsed = scope.Elapsed();
  return elapsed;
}

// One scope on a counter that starts at `initial`: the counter stays as it is
// while the scope runs, and then grows by at least the last Elapsed and at
// most the time measured around the scope.
void ExpectScopeAddsElapsed(std::int64_t initial) {
  std::int64_t counter = initial;
  std::int64_t lastElapsed = 0;
  const std::int64_t before = SteadyNanoseconds();
  {
    const TimerSimple scope(counter);
    lastElapsed = SpinUntilElapsed(scope, 50);
    EXPECT_EQ(counter, initial);
  }
  const std::int64_t after = SteadyNanoseconds();
  EXPECT_GE(counter - initial, lastElapsed);
  EXPECT_LE(counter - initial, (after - before) / 1000);
}

TEST(TimerSimple, AddsElapsedToExistingValue) {
  for (const std::int64_t initial :
       {std::int64_t{0}, std::int64_t{123'456'789}, std::int64_t{-5'000'000}, INT64_MIN}) {
    SCOPED_TRACE(initial);
    ExpectScopeAddsElapsed(initial);
  }
}

TEST(TimerSimple, CounterReadAndWrittenOnlyAtDestruction) {
  std::int64_t counter = 7;
  std::int64_t lastElapsed = 0;
  {
    const TimerSimple scope(counter);
    counter = 1'000;  // the destructor adds to what the counter holds then
    lastElapsed = SpinUntilElapsed(scope, 20);
    EXPECT_EQ(counter, 1'000);
  }
  EXPECT_GE(counter - 1'000, lastElapsed);
  EXPECT_LT(counter - 1'000, 1'000'000);
}

TEST(TimerSimple, ElapsedIsNonDecreasingAndLeavesCounterAlone) {
  std::int64_t counter = 42;
  std::int64_t last = 0;
  {
    const TimerSimple scope(counter);
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t elapsed = scope.Elapsed();
      ASSERT_GE(elapsed, last);
      last = elapsed;
    }
    EXPECT_EQ(counter, 42);
    last = scope.Elapsed();
  }
  EXPECT_GE(counter - 42, last) << "Elapsed does not restart the measurement";
}

TEST(TimerSimple, NestedScopesEachAdd) {
  std::int64_t total = 0;
  std::int64_t innerAdded = 0;
  std::int64_t outerLast = 0;
  {
    const TimerSimple outer(total);
    const std::int64_t beforeInner = SpinUntilElapsed(outer, 50);
    std::int64_t innerLast = 0;
    {
      const TimerSimple inner(total);
      innerLast = SpinUntilElapsed(inner, 50);
    }
    innerAdded = total;
    EXPECT_GE(innerAdded, innerLast);
    // The inner scope's time is part of the outer scope's.
    outerLast = outer.Elapsed();
    EXPECT_GE(outerLast, beforeInner + innerAdded);
  }
  EXPECT_GE(total - innerAdded, outerLast);
}

TEST(TimerSimple, SeveralObjectsOnOneCounter) {
  std::int64_t counter = 0;
  std::int64_t sumOfLast = 0;
  for (int i = 0; i < 3; ++i) {
    const TimerSimple scope(counter);
    sumOfLast += SpinUntilElapsed(scope, 30);
  }
  EXPECT_GE(counter, sumOfLast);
  EXPECT_GE(sumOfLast, 90);
}

TEST(TimerSimple, CounterNearMaximumWraps) {
  std::int64_t counter = INT64_MAX;
  std::int64_t lastElapsed = 0;
  {
    const TimerSimple scope(counter);
    lastElapsed = SpinUntilElapsed(scope, 1);
  }
  ASSERT_LT(counter, 0) << "the sum wraps in two's complement";
  const WideInt added = WideInt(counter) + WideInt::TwoToThe64() - INT64_MAX;
  EXPECT_GE(added, WideInt(lastElapsed));
  EXPECT_LT(added, WideInt(1'000'000));
}

// Over a scope of tens of milliseconds the counter grows by the scope's
// length in microseconds: at least the time measured inside the scope, at
// most the time measured around it. A wrong scale (a divisor of 1024, whole
// milliseconds times 1000) misses that window by hundreds of microseconds;
// the sign and the order of the readings alone would not show it.
TEST(TimerSimple, LongScopeAddsItsLengthInMicroseconds) {
  constexpr std::int64_t kScopeNs = 50'000'000;
  std::int64_t counter = 1'000;
  std::int64_t insideNs = 0;
  std::int64_t elapsedInside = 0;
  const std::int64_t before = SteadyNanoseconds();
  {
    const TimerSimple scope(counter);
    const std::int64_t begun = SteadyNanoseconds();
    while (SteadyNanoseconds() - begun < kScopeNs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    insideNs = SteadyNanoseconds() - begun;
    elapsedInside = scope.Elapsed();
  }
  const std::int64_t aroundNs = SteadyNanoseconds() - before;
  const std::int64_t added = counter - 1'000;
  EXPECT_GE(added, insideNs / 1000);
  EXPECT_LE(added, aroundNs / 1000);
  // Elapsed has the same scale, read a moment before the destructor.
  EXPECT_GE(elapsedInside, insideNs / 1000);
  EXPECT_LE(elapsedInside, added);
}

}  // namespace
