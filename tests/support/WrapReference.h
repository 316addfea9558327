// WrapReference.h: an independent reference for two's-complement wrapping.
//
// Computes exactly in 128 bits and reduces modulo 2^64 into the signed 64-bit
// range, with no conversion whose result depends on the implementation.
#pragma once

#include <cstdint>

namespace Quorin::TestSupport {

__extension__ typedef __int128 Int128;

constexpr std::int64_t ReduceToInt64(Int128 value) {
  constexpr Int128 kModulus = Int128(1) << 64;
  value %= kModulus;
  if (value < 0) value += kModulus;
  if (value >= kModulus / 2) value -= kModulus;
  return static_cast<std::int64_t>(value);
}

}  // namespace Quorin::TestSupport
