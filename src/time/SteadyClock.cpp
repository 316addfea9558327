/*
 * Reads std::chrono::steady_clock and returns the reading as a TimePoint.
 */
#include <time/SteadyClock.h>

#include <chrono>

namespace Quorin::Time {

SteadyClock::SteadyClock() noexcept = default;
SteadyClock::SteadyClock(const SteadyClock&) noexcept = default;
SteadyClock::SteadyClock(SteadyClock&&) noexcept = default;
SteadyClock& SteadyClock::operator=(const SteadyClock&) noexcept = default;
SteadyClock& SteadyClock::operator=(SteadyClock&&) noexcept = default;
SteadyClock::~SteadyClock() = default;

// The steady clock's epoch is unspecified, so a reading means something only next to another one
// from the same clock. 1'999 ns comes back as 1 µs.
TimePoint SteadyClock::Now() const noexcept {
  // Nanoseconds to microseconds: signed division, truncating toward zero.
  return TimePoint(
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

}  // namespace Quorin::Time
