// Saturating.h: signed 64-bit arithmetic that clamps instead of wrapping.
//
// Private to the library and its companion libraries, which all keep due
// times and readings as signed 64-bit counts: a due time computed past the
// end of the range is held at its end, never wrapped to the far past.
//
// Notes:
//   - SumFits(a, b) says whether a + b is representable; SaturatingAdd
//     clamps a + b to [INT64_MIN, INT64_MAX].
//   - SaturatingScale(value, factor), factor > 0, clamps value * factor the
//     same way (unit conversions such as microseconds to nanoseconds).
//   - Nothing here overflows: every bound is checked before the operation.
#pragma once

#include <cstdint>
#include <limits>

namespace Quorin::Detail {

// Whether a + b fits in a signed 64-bit integer.
constexpr bool SumFits(std::int64_t a, std::int64_t b) noexcept {
  return b >= 0 ? a <= std::numeric_limits<std::int64_t>::max() - b
                : a >= std::numeric_limits<std::int64_t>::min() - b;
}

// a + b, clamped to the signed 64-bit range.
constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  if (SumFits(a, b)) return a + b;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// value * factor for factor > 0, clamped to the signed 64-bit range.
constexpr std::int64_t SaturatingScale(std::int64_t value, std::int64_t factor) noexcept {
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / factor;
  if (value > limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return value * factor;
}

}  // namespace Quorin::Detail
