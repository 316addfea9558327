// Wrapping.h: 64-bit arithmetic without undefined behaviour.
//
// Private to the library and its companion libraries. WrapMul, WrapAdd and
// WrapSub are computed in unsigned 64-bit and converted back, so a result
// outside the signed range wraps; SaturatingAdd clamps it to the range instead.
#pragma once

#include <cstdint>
#include <limits>

namespace Quorin::Detail {

constexpr std::int64_t WrapMul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

constexpr std::int64_t WrapAdd(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t WrapSub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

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

}  // namespace Quorin::Detail
