#include <core/TimerSimple.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

}  // namespace
