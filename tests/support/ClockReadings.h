// ClockReadings.h: checks a clock's Now against the standard clock it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>
#include <time/Clock.h>

namespace Quorin::TestSupport {

// The standard clock's reading in whole microseconds, truncated toward zero.
template <typename StdClock>
std::int64_t MicrosecondsOf() {
  return std::chrono::duration_cast<std::chrono::microseconds>(StdClock::now().time_since_epoch())
      .count();
}

// Now lies between two readings of StdClock taken just before and after it.
template <typename StdClock>
void ExpectReadsClock(const Time::IClock& clock) {
  const std::int64_t before = MicrosecondsOf<StdClock>();
  const std::int64_t now = clock.Now().time_since_epoch().count();
  const std::int64_t after = MicrosecondsOf<StdClock>();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Copies, moves and assignments of a Clock read the same StdClock as the
// original, which stays usable after being moved from.
template <typename Clock, typename StdClock>
void ExpectCopiesAndMovesReadClock() {
  Clock original;
  const Clock copy(original);
  Clock assigned;
  assigned = copy;
  Clock moveAssigned;
  moveAssigned = std::move(assigned);
  const Clock moved(std::move(original));
  const Clock* const clocks[] = {&copy, &moved, &moveAssigned, &original};
  for (const Clock* clock : clocks) ExpectReadsClock<StdClock>(*clock);
}

}  // namespace Quorin::TestSupport
