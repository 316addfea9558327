// SystemClock.h: the library's wall clock.
//
// SystemClock reads the standard system clock and reports the calendar time
// in whole microseconds since 1970-01-01 00:00:00 UTC.
//
// Notes:
//   - Now truncates the platform reading toward zero to whole microseconds.
//   - ToTimeT multiplies the microsecond count by 10 (a wrapping 64-bit
//     product) and divides by 10,000,000, truncating toward zero. The result
//     is exact for counts within +-922,337,203,685,477,580 us; beyond that the
//     intermediate wraps. -1 us gives 0 s, not -1 s.
//   - FromTimeT multiplies by 1,000,000 (a wrapping 64-bit product): exact for
//     seconds within +-9,223,372,036,854.
//   - ToTimeT(FromTimeT(s)) == s for every s within +-922,337,203,685.
#pragma once

#include <cstdint>

#include <time/Clock.h>
#include <time/Export.h>

namespace Quorin::Time {

// Stateless: any number of threads may call any operation on one object at
// once. Two SystemClock objects differ only by address. Now may go backwards
// when the operating system's wall clock is set back.
class QUORIN_TIME_API SystemClock : public virtual ISystemClock {
 public:
  SystemClock() noexcept;
  SystemClock(const SystemClock& other) noexcept;
  SystemClock(SystemClock&& other) noexcept;
  SystemClock& operator=(const SystemClock& other) noexcept;
  SystemClock& operator=(SystemClock&& other) noexcept;
  ~SystemClock() override;

  // Current calendar time, microseconds since the epoch. Never throws.
  TimePoint Now() const noexcept override;
  // Whole seconds since the epoch, truncated toward zero; see Notes above.
  std::int64_t ToTimeT(const TimePoint& time) const noexcept override;
  // `seconds` times 1,000,000 microseconds, wrapping; see Notes above.
  TimePoint FromTimeT(std::int64_t seconds) const noexcept override;
};

}  // namespace Quorin::Time
