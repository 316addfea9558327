/*
 * Two clocks that report a stored count of microseconds instead of real time. Each count is one
 * atomic, so reading, advancing and setting a clock can overlap on different threads without a
 * lock. Both kinds advance through the same range-checked addition; the steady clock also refuses
 * to go backwards, while the system clock may be moved either way.
 */
#include <time/testing/ManualClock.h>

#include <stdexcept>
#include <string>

#include "../core/Saturating.h"

namespace Quorin::Time::Testing {

namespace {

using Count = std::int64_t;

std::string Micros(Count count) {
  return std::to_string(count) + " us";
}

// Adds `step` to `now` in one atomic step, or throws std::overflow_error and
// leaves `now` alone if the sum would leave the signed 64-bit range.
void AddWithoutWrap(std::atomic<Count>& now, Count step, const char* who) {
  Count current = now.load();
  do {
    // Checked before adding, because signed overflow is undefined. A failed exchange reloads
    // current, so the check runs again on the value another thread left.
    if (!Quorin::Detail::SumFits(current, step)) {
      throw std::overflow_error(std::string(who) + ": advancing " + Micros(current) + " by " +
                                Micros(step) + " would leave the range of TimePoint");
    }
  } while (!now.compare_exchange_weak(current, current + step));
}

}  // namespace

ManualSteadyClock::ManualSteadyClock(TimePoint start) noexcept
    : now_(start.time_since_epoch().count()) {}

ManualSteadyClock::~ManualSteadyClock() = default;

TimePoint ManualSteadyClock::Now() const noexcept {
  return TimePoint(Duration(now_.load()));
}

void ManualSteadyClock::Advance(Duration step) {
  if (step < Duration::zero()) {
    throw std::invalid_argument("ManualSteadyClock::Advance: negative step " +
                                Micros(step.count()) + "; a steady clock never goes back");
  }
  AddWithoutWrap(now_, step.count(), "ManualSteadyClock::Advance");
}

void ManualSteadyClock::Set(TimePoint time) {
  const Count target = time.time_since_epoch().count();
  Count current = now_.load();
  do {
    // Checked again after each failed exchange, so a concurrent advance is never undone. An equal
    // target passes: at 500, setting 500 succeeds and 499 throws.
    if (target < current) {
      throw std::invalid_argument("ManualSteadyClock::Set: " + Micros(target) +
                                  " is earlier than the current " + Micros(current) +
                                  "; a steady clock never goes back");
    }
  } while (!now_.compare_exchange_weak(current, target));
}

ManualSystemClock::ManualSystemClock(TimePoint start) noexcept
    : now_(start.time_since_epoch().count()) {}

ManualSystemClock::~ManualSystemClock() = default;

TimePoint ManualSystemClock::Now() const noexcept {
  return TimePoint(Duration(now_.load()));
}

std::int64_t ManualSystemClock::ToTimeT(const TimePoint& time) const noexcept {
  return conversions_.ToTimeT(time);
}

TimePoint ManualSystemClock::FromTimeT(std::int64_t seconds) const noexcept {
  return conversions_.FromTimeT(seconds);
}

void ManualSystemClock::Advance(Duration step) {
  // A negative step is accepted here: from 100, a step of -30 leaves 70.
  AddWithoutWrap(now_, step.count(), "ManualSystemClock::Advance");
}

void ManualSystemClock::Set(TimePoint time) noexcept {
  // Replaces the time unconditionally; an Advance that had already loaded the old value retries
  // from the new one.
  now_.store(time.time_since_epoch().count());
}

}  // namespace Quorin::Time::Testing
