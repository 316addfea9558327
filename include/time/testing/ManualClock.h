// ManualClock.h: clocks that move only when a test moves them.
//
// ManualSteadyClock and ManualSystemClock read a stored microsecond count
// that the caller sets or advances by hand, so code written against
// ISteadyClock or ISystemClock can be tested without waiting for real time.
//
// Notes:
//   - ManualSteadyClock never goes back: a negative Advance, or a Set to an
//     earlier time, throws std::invalid_argument and changes nothing. Set to
//     the current time is allowed and changes nothing.
//   - ManualSystemClock may go either way, as a wall clock set by the
//     operating system can.
//   - Advance never wraps: a step that would leave the signed 64-bit range
//     throws std::overflow_error and changes nothing.
//   - ManualSystemClock's ToTimeT and FromTimeT are SystemClock's own
//     conversions (truncation toward zero, wrapping products).
//   - Neither clock is copyable or movable: code under test holds it by
//     reference or through a shared pointer, and a copy would silently stop
//     following the test's changes.
#pragma once

#include <atomic>
#include <cstdint>

#include <time/Clock.h>
#include <time/SystemClock.h>
#include <time/testing/Export.h>

namespace Quorin::Time::Testing {

// A monotonic clock driven by hand. Thread safety: Now, Advance and Set may be
// called from any number of threads at once; each change is atomic, and a
// reader never sees the time decrease.
class QUORIN_TIME_TESTING_API ManualSteadyClock : public virtual ISteadyClock {
 public:
  // Starts at `start` (by default count 0).
  explicit ManualSteadyClock(TimePoint start = TimePoint{}) noexcept;
  ManualSteadyClock(const ManualSteadyClock&) = delete;
  ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;
  ~ManualSteadyClock() override;

  // The current reading. Never throws.
  TimePoint Now() const noexcept override;
  // Moves the time forward by `step`. Throws std::invalid_argument if `step`
  // is negative and std::overflow_error if the result would pass
  // TimePoint::max(); nothing changes then.
  void Advance(Duration step);
  // Moves the time to `time`. Throws std::invalid_argument if `time` is
  // earlier than the current reading; nothing changes then.
  void Set(TimePoint time);

 private:
  std::atomic<std::int64_t> now_;
};

// A wall clock driven by hand: microseconds since 1970-01-01 00:00:00 UTC.
// Thread safety: as ManualSteadyClock; every operation may be called from any
// number of threads at once.
class QUORIN_TIME_TESTING_API ManualSystemClock : public virtual ISystemClock {
 public:
  // Starts at `start` (by default the epoch, 1970-01-01 00:00:00 UTC).
  explicit ManualSystemClock(TimePoint start = TimePoint{}) noexcept;
  ManualSystemClock(const ManualSystemClock&) = delete;
  ManualSystemClock& operator=(const ManualSystemClock&) = delete;
  ~ManualSystemClock() override;

  // The current reading. Never throws.
  TimePoint Now() const noexcept override;
  // SystemClock::ToTimeT: whole seconds, truncated toward zero.
  std::int64_t ToTimeT(const TimePoint& time) const noexcept override;
  // SystemClock::FromTimeT: seconds times 1,000,000, wrapping.
  TimePoint FromTimeT(std::int64_t seconds) const noexcept override;
  // Moves the time by `step`, forward or back. Throws std::overflow_error if
  // the result would leave the range of TimePoint; nothing changes then.
  void Advance(Duration step);
  // Moves the time to `time`, earlier or later. Never throws.
  void Set(TimePoint time) noexcept;

 private:
  std::atomic<std::int64_t> now_;
  SystemClock conversions_;
};

}  // namespace Quorin::Time::Testing
