// SteadyClock.h: the library's monotonic clock.
//
// SteadyClock reads the standard steady clock and reports its nanosecond
// count as whole microseconds, truncated toward zero. Its time points count
// from the counter's own origin: use them for intervals and deadlines, not
// for the date.
//
// Notes:
//   - Each reading is truncated by itself, so the difference of two readings
//     is the truncated nanosecond difference or 1 us more.
//   - All SteadyClock objects read the same counter; their time points are
//     comparable with one another and never decrease.
#pragma once

#include <time/Clock.h>
#include <time/Export.h>

namespace Quorin::Time {

// Stateless: any number of threads may call Now on one object at once. Usable
// as a complete object and as a non-virtual base of another class.
class QUORIN_TIME_API SteadyClock : public virtual ISteadyClock {
 public:
  SteadyClock() noexcept;
  SteadyClock(const SteadyClock& other) noexcept;
  SteadyClock(SteadyClock&& other) noexcept;
  SteadyClock& operator=(const SteadyClock& other) noexcept;
  SteadyClock& operator=(SteadyClock&& other) noexcept;
  ~SteadyClock() override;

  // Current monotonic reading in microseconds. Allocates nothing, takes no
  // lock, never throws.
  TimePoint Now() const noexcept override;
};

}  // namespace Quorin::Time
