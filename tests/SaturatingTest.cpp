// The clamping arithmetic that due times of both companions rest on.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "../src/core/Saturating.h"

namespace {

using Quorin::Detail::SaturatingAdd;
using Quorin::Detail::SaturatingScale;
using Quorin::Detail::SumFits;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Saturating, AddClampsAtBothEndsAndIsExactInside) {
  struct Case {
    std::int64_t a, b, sum;
    bool fits;
  };
  // Operands of opposite sign cannot overflow: kMin + kMax is exactly -1. kMax - 1 + 1 and kMax +
  // 1 both give kMax, but only the first fits, so the fits column tells an exact result from a
  // clamped one.
  const Case cases[] = {
      {1, 2, 3, true},           {kMax, 0, kMax, true},      {kMax, 1, kMax, false},
      {kMax - 1, 1, kMax, true}, {kMax, kMax, kMax, false},  {kMin, 0, kMin, true},
      {kMin, -1, kMin, false},   {kMin + 1, -1, kMin, true}, {kMin, kMin, kMin, false},
      {kMin, kMax, -1, true},    {kMax, kMin, -1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SumFits(c.a, c.b), c.fits) << c.a << " + " << c.b;
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

TEST(Saturating, ScaleClampsAtBothEndsAndIsExactInside) {
  struct Case {
    std::int64_t value, factor, product;
  };
  // kMax / 1000 is 9223372036854775. Times 1000 that gives 9223372036854775000, which is still in
  // range; one more gives 9223372036854776000, which exceeds kMax and clamps. Factor 1 must leave
  // both limits exact, while factor 2 clamps each to its own side.
  const Case cases[] = {
      {0, 1000, 0},
      {-3, 1000, -3000},
      {kMax / 1000, 1000, kMax / 1000 * 1000},
      {kMax / 1000 + 1, 1000, kMax},
      {-(kMax / 1000), 1000, -(kMax / 1000) * 1000},
      {-(kMax / 1000) - 1, 1000, kMin},
      {kMax, 1, kMax},
      {kMin, 1, kMin},
      {kMin, 2, kMin},
      {kMax, 2, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingScale(c.value, c.factor), c.product) << c.value << " * " << c.factor;
  }
}

}  // namespace
