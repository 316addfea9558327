// ChronoConversions.h: the library's time values to and from std::chrono's.
//
// A deadline computed on a standard clock becomes a TimePoint of the matching
// library clock, and back:
//
//   using namespace std::chrono_literals;
//   auto deadline = std::chrono::steady_clock::now() + 5ms;
//   timer->Start(Quorin::Time::FromChronoSteadyTime(deadline), onExpired, onCancelled);
//
// SteadyClock reads std::chrono::steady_clock and SystemClock reads
// std::chrono::system_clock, each counting from that clock's own epoch, so
//   - FromChronoSteadyTime(std::chrono::steady_clock::now()) is what
//     SteadyClock::Now() would have read at that instant, and the result is
//     a deadline for a timer on SteadyClock (CreateSteadyDeadlineTimer);
//   - FromChronoSystemTime(std::chrono::system_clock::now()) is what
//     SystemClock::Now() would have read, microseconds since 1970-01-01
//     00:00:00 UTC (CreateSystemDeadlineTimer).
// DurationFromChrono turns any integral std::chrono::duration into a
// Duration, so that a nanosecond timeout needs no duration_cast of its own.
//
// Everything here is inline and constexpr; nothing is exported. Any thread may
// call any function at once; none allocates, locks or throws.
//
// Notes:
//   - Toward the library (microseconds), the count is truncated toward zero,
//     as Now does: -1 ns gives 0 us, -1,001 ns gives -1 us.
//   - Toward std::chrono (the clock's own unit, nanoseconds on common
//     platforms) the conversion is exact where it fits and saturates where it
//     does not: a TimePoint beyond the standard clock's range gives that
//     clock's time_point::max() or min(). A steady_clock with a nanosecond
//     period covers about +-292 years, so TimePoint::max() (about 292,277
//     years) gives steady_clock::time_point::max().
//   - A count that does not fit in a Duration saturates at Duration::max() or
//     min() (seconds::max() gives Duration::max(), not a wrapped value).
//   - Round trips: FromChronoSteadyTime(ToChronoSteadyTime(t)) == t for every t
//     within the standard clock's range; the other way round keeps the time
//     truncated toward zero to whole microseconds.
//   - Comparing a converted steady time point with a system one compiles and
//     means nothing, as for the library's own TimePoint (see Clock.h).
//   - A duration whose period is neither a multiple nor a fraction 1/n of a
//     microsecond (a 1/3 us tick, say) is converted through the quotient and
//     remainder by the period's denominator; it does not compile if that
//     step could overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include <time/Clock.h>

namespace Quorin::Time {

namespace ChronoDetail {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// count * factor, factor > 0, clamped to the signed 64-bit range.
constexpr std::int64_t SaturatingMultiply(std::int64_t count, std::int64_t factor) noexcept {
  if (count > kInt64Max / factor) return kInt64Max;
  if (count < kInt64Min / factor) return kInt64Min;
  return count * factor;
}

// a + b, clamped to the signed 64-bit range.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  if (b > 0 && a > kInt64Max - b) return kInt64Max;
  if (b < 0 && a < kInt64Min - b) return kInt64Min;
  return a + b;
}

// count * Ratio, truncated toward zero and clamped to the signed 64-bit range.
// Ratio is reduced and positive (std::ratio_divide makes it so).
template <typename Ratio>
constexpr std::int64_t ScaleCount(std::int64_t count) noexcept {
  constexpr std::intmax_t num = Ratio::num;
  constexpr std::intmax_t den = Ratio::den;
  static_assert(num > 0 && den > 0, "a clock's period is positive");
  static_assert(num <= kInt64Max && den <= kInt64Max, "the ratio fits in 64 bits");
  if constexpr (num == 1) {
    // Signed division truncates toward zero and cannot overflow for den >= 1.
    return count / static_cast<std::int64_t>(den);
  } else if constexpr (den == 1) {
    return SaturatingMultiply(count, static_cast<std::int64_t>(num));
  } else {
    // count * num / den as (q * den + r) * num / den = q * num + r * num / den,
    // with |r| < den; both parts have the sign of count, so truncating the
    // second truncates the sum toward zero.
    static_assert(den - 1 <= kInt64Max / num, "remainder times numerator fits in 64 bits");
    const std::int64_t quotient = count / static_cast<std::int64_t>(den);
    const std::int64_t remainder = count % static_cast<std::int64_t>(den);
    return SaturatingAdd(
        SaturatingMultiply(quotient, static_cast<std::int64_t>(num)),
        remainder * static_cast<std::int64_t>(num) / static_cast<std::int64_t>(den));
  }
}

// A count of `From` units in `To` units: truncated toward zero, saturating.
template <typename To, typename From>
constexpr To ConvertDuration(const From& from) noexcept {
  static_assert(std::is_integral_v<typename From::rep> && std::is_integral_v<typename To::rep>,
                "integral counts only");
  static_assert(
      sizeof(typename To::rep) == sizeof(std::int64_t) && std::is_signed_v<typename To::rep>,
      "the target counts in signed 64 bits");
  static_assert(sizeof(typename From::rep) <= sizeof(std::int64_t),
                "the source counts in at most 64 bits");
  using Ratio = std::ratio_divide<typename From::period, typename To::period>;
  // An unsigned 64-bit count beyond the signed range saturates first.
  std::int64_t count = 0;
  if constexpr (std::is_unsigned_v<typename From::rep> &&
                sizeof(typename From::rep) == sizeof(std::int64_t)) {
    count = from.count() > static_cast<typename From::rep>(kInt64Max)
                ? kInt64Max
                : static_cast<std::int64_t>(from.count());
  } else {
    count = static_cast<std::int64_t>(from.count());
  }
  return To(static_cast<typename To::rep>(ScaleCount<Ratio>(count)));
}

}  // namespace ChronoDetail

// `duration` in whole microseconds, truncated toward zero, saturated at
// Duration::max() and min(). Any integral std::chrono::duration.
template <typename Rep, typename Period>
constexpr Duration DurationFromChrono(const std::chrono::duration<Rep, Period>& duration) noexcept {
  return ChronoDetail::ConvertDuration<Duration>(duration);
}

// A std::chrono::steady_clock reading as the TimePoint SteadyClock::Now()
// reports for it: microseconds, truncated toward zero.
constexpr TimePoint FromChronoSteadyTime(std::chrono::steady_clock::time_point time) noexcept {
  return TimePoint(DurationFromChrono(time.time_since_epoch()));
}

// A SteadyClock TimePoint as a std::chrono::steady_clock time point: exact,
// saturated at steady_clock::time_point::max() and min().
constexpr std::chrono::steady_clock::time_point ToChronoSteadyTime(TimePoint time) noexcept {
  return std::chrono::steady_clock::time_point(
      ChronoDetail::ConvertDuration<std::chrono::steady_clock::duration>(time.time_since_epoch()));
}

// A std::chrono::system_clock reading as the TimePoint SystemClock::Now()
// reports for it: microseconds since 1970-01-01 00:00:00 UTC, truncated
// toward zero.
constexpr TimePoint FromChronoSystemTime(std::chrono::system_clock::time_point time) noexcept {
  return TimePoint(DurationFromChrono(time.time_since_epoch()));
}

// A SystemClock TimePoint as a std::chrono::system_clock time point: exact,
// saturated at system_clock::time_point::max() and min().
constexpr std::chrono::system_clock::time_point ToChronoSystemTime(TimePoint time) noexcept {
  return std::chrono::system_clock::time_point(
      ChronoDetail::ConvertDuration<std::chrono::system_clock::duration>(time.time_since_epoch()));
}

}  // namespace Quorin::Time
