/*
 * Reads the system clock as a TimePoint in microseconds and converts between such points and whole
 * seconds. Both conversions are plain arithmetic on the count and read no clock.
 */
#include <time/SystemClock.h>

#include <chrono>

#include "../core/Wrapping.h"

namespace Quorin::Time {

namespace {
constexpr std::int64_t kHundredNsPerMicrosecond = 10;
constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
}  // namespace

SystemClock::SystemClock() noexcept = default;
SystemClock::SystemClock(const SystemClock&) noexcept = default;
SystemClock::SystemClock(SystemClock&&) noexcept = default;
SystemClock& SystemClock::operator=(const SystemClock&) noexcept = default;
SystemClock& SystemClock::operator=(SystemClock&&) noexcept = default;
SystemClock::~SystemClock() = default;

TimePoint SystemClock::Now() const noexcept {
  // duration_cast truncates toward zero, whatever the platform's unit.
  return TimePoint(
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()));
}

// The division drops the part below a second, toward zero: 1'999'999 µs becomes 19'999'990 units
// and then 1 s, and -1 µs becomes 0.
std::int64_t SystemClock::ToTimeT(const TimePoint& time) const noexcept {
  const std::int64_t hundredNs =
      Detail::WrapMul(time.time_since_epoch().count(), kHundredNsPerMicrosecond);
  return hundredNs / kHundredNsPerSecond;
}

// 2 s becomes 2'000'000 µs. A point taken through ToTimeT and back loses its fraction of a second.
TimePoint SystemClock::FromTimeT(std::int64_t seconds) const noexcept {
  return TimePoint(Duration(Detail::WrapMul(seconds, kMicrosecondsPerSecond)));
}

}  // namespace Quorin::Time
