// BitScan.h: the two bit scans that the timer slab and the timer wheel need.
//
// Private to the timer service. Compilers with the GCC builtins use them; any
// other compiler gets a portable loop with the same results. Both functions
// are defined for every input, zero included.
#pragma once

#include <cstdint>

namespace Quorin::Time::Service::Detail {

constexpr unsigned kBitsOf32 = 32;
constexpr unsigned kBitsOf64 = 64;

// The number of bits needed to hold `value`: 0 for 0, 1 for 1, 32 for 2^31.
constexpr unsigned BitWidth(std::uint32_t value) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return value == 0 ? 0U : kBitsOf32 - static_cast<unsigned>(__builtin_clz(value));
#else
  unsigned width = 0;
  while (value != 0) {
    ++width;
    value >>= 1U;
  }
  return width;
#endif
}

// The index of the lowest set bit of `value`; 64 for 0.
constexpr unsigned LowestSetBit(std::uint64_t value) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return value == 0 ? kBitsOf64 : static_cast<unsigned>(__builtin_ctzll(value));
#else
  if (value == 0) return kBitsOf64;
  unsigned index = 0;
  while ((value & 1U) == 0) {
    ++index;
    value >>= 1U;
  }
  return index;
#endif
}

}  // namespace Quorin::Time::Service::Detail
