// Range.h: range checks for 64-bit microsecond sums.
//
// Private to the test-double library.
#pragma once

#include <cstdint>
#include <limits>

namespace Quorin::Time::Testing::Detail {

// Whether a + b fits in a signed 64-bit integer.
constexpr bool SumFits(std::int64_t a, std::int64_t b) noexcept {
  return b >= 0 ? a <= std::numeric_limits<std::int64_t>::max() - b
                : a >= std::numeric_limits<std::int64_t>::min() - b;
}

}  // namespace Quorin::Time::Testing::Detail
