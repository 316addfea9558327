// Clock.h: the library's time values and clock interfaces.
//
// Every time value that crosses the library's interface is a Duration (a
// signed 64-bit count of microseconds) or a TimePoint (such a count since the
// epoch of the clock that produced it). IClock is the root of every clock;
// ISystemClock adds conversion to and from whole calendar seconds;
// ISteadyClock marks a monotonic clock and adds nothing.
//
// Notes:
//   - One TimePoint type serves every clock. A system-clock time point counts
//     from 1970-01-01 00:00:00 UTC, a steady-clock one from the monotonic
//     counter's origin. The type does not keep them apart: comparing the two
//     compiles and means nothing.
//   - Conversions to a coarser unit truncate toward zero; conversions to a
//     finer unit wrap in two's complement when the product does not fit. No
//     conversion reports an error.
#pragma once

#include <chrono>
#include <cstdint>

#include <time/Export.h>

namespace Quorin::Time {

class IClock;

// Signed 64-bit count of microseconds: the library's one unit of time. Range
// about +-292,277 years. Arithmetic and comparison are the standard ones.
using Duration = std::chrono::duration<std::int64_t, std::micro>;

// A Duration since the epoch of the clock that produced it. IClock is only the
// tag that names this family of time points. Default-constructed: count 0.
using TimePoint = std::chrono::time_point<IClock, Duration>;

// Root interface of every clock. Holds no data.
//
// Moving an IClock copies it (there are no move operations); copying and
// assigning copy nothing. Deleting any clock through an IClock pointer
// destroys and frees the whole object.
class QUORIN_TIME_API IClock {
 public:
  IClock() noexcept;
  IClock(const IClock& other) noexcept;
  IClock& operator=(const IClock& other) noexcept;
  virtual ~IClock();

  // The clock's current reading. Implementations in this library never throw
  // and are safe to call from any thread.
  virtual TimePoint Now() const = 0;
};

// A wall clock: its time points count microseconds since 1970-01-01 00:00:00
// UTC, and it converts them to and from whole seconds since that epoch.
// A wall clock may go backwards when the operating system sets it back.
class QUORIN_TIME_API ISystemClock : public virtual IClock {
 public:
  ISystemClock() noexcept;
  ISystemClock(const ISystemClock& other) noexcept;
  ISystemClock(ISystemClock&& other) noexcept;
  ISystemClock& operator=(const ISystemClock& other) noexcept;
  ISystemClock& operator=(ISystemClock&& other) noexcept;
  ~ISystemClock() override;

  // Whole seconds since the epoch of `time`, truncated toward zero.
  virtual std::int64_t ToTimeT(const TimePoint& time) const = 0;
  // The time point `seconds` whole seconds after the epoch.
  virtual TimePoint FromTimeT(std::int64_t seconds) const = 0;
};

// Marks a clock whose Now never decreases. Adds nothing to IClock and lives
// entirely in this header: a class derived from it compiles its members itself.
// The export marking gives its type information one identity across the
// shared library's boundary, so that dynamic_cast to and from it works for
// clocks the library creates (also where type information is compared by
// address); none of its members is exported.
class QUORIN_TIME_API ISteadyClock : public virtual IClock {};

}  // namespace Quorin::Time
