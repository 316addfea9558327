// WrapReference.h: an independent reference for two's-complement wrapping.
//
// WideInt is a signed 128-bit integer held in two unsigned 64-bit limbs, so
// it means the same on every target (no compiler extension). Sums,
// differences and products of 64-bit values are exact in it; ReduceToInt64
// then reduces modulo 2^64 into the signed 64-bit range, with no conversion
// whose result depends on the implementation. Nothing here is shared with the
// library's own wrapping helpers.
#pragma once

#include <cstdint>
#include <ios>
#include <ostream>

namespace Quorin::TestSupport {

class WideInt {
 public:
  // Implicit, so that 64-bit values mix with it as with a built-in integer.
  constexpr WideInt(std::int64_t value) noexcept
      : high_(value < 0 ? ~std::uint64_t{0} : 0), low_(static_cast<std::uint64_t>(value)) {}

  // high * 2^64 + low, in two's complement over 128 bits.
  static constexpr WideInt FromLimbs(std::uint64_t high, std::uint64_t low) noexcept {
    WideInt result(0);
    result.high_ = high;
    result.low_ = low;
    return result;
  }
  static constexpr WideInt TwoToThe64() noexcept { return FromLimbs(1, 0); }

  constexpr std::uint64_t High() const noexcept { return high_; }
  constexpr std::uint64_t Low() const noexcept { return low_; }

  friend constexpr WideInt operator+(WideInt a, WideInt b) noexcept {
    const std::uint64_t low = a.low_ + b.low_;
    const std::uint64_t carry = low < a.low_ ? 1 : 0;
    return FromLimbs(a.high_ + b.high_ + carry, low);
  }
  friend constexpr WideInt operator-(WideInt a) noexcept {
    return FromLimbs(~a.high_, ~a.low_) + WideInt(1);
  }
  friend constexpr WideInt operator-(WideInt a, WideInt b) noexcept { return a + -b; }
  // Modulo 2^128, so exact for any two factors of 64 bits.
  friend constexpr WideInt operator*(WideInt a, WideInt b) noexcept {
    const WideInt low = MultiplyLimbs(a.low_, b.low_);
    return FromLimbs(low.high_ + a.high_ * b.low_ + a.low_ * b.high_, low.low_);
  }

  friend constexpr bool operator==(WideInt a, WideInt b) noexcept {
    return a.high_ == b.high_ && a.low_ == b.low_;
  }
  friend constexpr bool operator!=(WideInt a, WideInt b) noexcept { return !(a == b); }
  friend constexpr bool operator<(WideInt a, WideInt b) noexcept {
    // The high limbs compare as signed once their sign bits are flipped.
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    if (a.high_ != b.high_) return (a.high_ ^ kSign) < (b.high_ ^ kSign);
    return a.low_ < b.low_;
  }
  friend constexpr bool operator>(WideInt a, WideInt b) noexcept { return b < a; }
  friend constexpr bool operator<=(WideInt a, WideInt b) noexcept { return !(b < a); }
  friend constexpr bool operator>=(WideInt a, WideInt b) noexcept { return !(a < b); }

  // For test failure messages: both limbs in hexadecimal.
  friend std::ostream& operator<<(std::ostream& out, WideInt value) {
    const std::ios_base::fmtflags flags = out.flags();
    out << "0x" << std::hex << value.high_ << ':' << value.low_;
    out.flags(flags);
    return out;
  }

 private:
  // The full 128-bit product of two unsigned 64-bit values, from 32-bit halves.
  static constexpr WideInt MultiplyLimbs(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t kHalf = 0xffff'ffffU;
    const std::uint64_t a0 = a & kHalf;
    const std::uint64_t a1 = a >> 32;
    const std::uint64_t b0 = b & kHalf;
    const std::uint64_t b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0;
    const std::uint64_t p01 = a0 * b1;
    const std::uint64_t p10 = a1 * b0;
    const std::uint64_t p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & kHalf) + (p10 & kHalf);
    return FromLimbs(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                     (middle << 32) | (p00 & kHalf));
  }

  std::uint64_t high_;
  std::uint64_t low_;
};

// `value` modulo 2^64, in [-2^63, 2^63).
constexpr std::int64_t ReduceToInt64(WideInt value) noexcept {
  const std::uint64_t low = value.Low();
  constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 63;
  // For low >= 2^63 the result is low - 2^64 = -(~low) - 1, with ~low < 2^63.
  return low < kHalfRange ? static_cast<std::int64_t>(low) : -static_cast<std::int64_t>(~low) - 1;
}

// The reference checked against itself where the answers are known.
static_assert(ReduceToInt64(WideInt(INT64_MAX) + WideInt(1)) == INT64_MIN);
static_assert(ReduceToInt64(WideInt(INT64_MIN) - WideInt(1)) == INT64_MAX);
static_assert(WideInt(INT64_MIN) - WideInt(1) < WideInt(INT64_MIN));
static_assert(WideInt(-1) * WideInt(-1) == WideInt(1));
static_assert(WideInt(INT64_MIN) * WideInt(INT64_MIN) ==
              WideInt::FromLimbs(std::uint64_t{1} << 62, 0));
static_assert(WideInt(INT64_MAX) * WideInt(10) > WideInt(INT64_MAX));
static_assert(ReduceToInt64(WideInt(INT64_MAX) * WideInt(10)) == -10);
static_assert(WideInt(-3) < WideInt(2) && WideInt(2) > WideInt(-3));

}  // namespace Quorin::TestSupport
