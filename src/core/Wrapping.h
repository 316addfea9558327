// Wrapping.h: 64-bit arithmetic without undefined behaviour.
//
// Private to the library and its companion libraries. WrapMul, WrapAdd and
// WrapSub are computed in unsigned 64-bit and converted back, so a result
// outside the signed range wraps (Saturating.h clamps instead).
#pragma once

#include <cstdint>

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

}  // namespace Quorin::Detail
