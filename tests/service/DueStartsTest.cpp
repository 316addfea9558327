// The order of a delivery round across clocks: the start furthest past its
// due time first, lateness compared exactly between a clock in nanoseconds
// and one in microseconds, start order among equals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "DueStarts.h"

namespace Quorin::Time::Service::Detail {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Late {
  std::int64_t key;
  std::int64_t reading;
  bool nanos;
  std::uint64_t sequence;
};

DueStart Make(const Late& late) {
  return MakeDueStart(late.key, late.reading, late.nanos, 0, 1, 0, late.sequence);
}

TEST(DueStarts, LatenessIsComparedExactlyAcrossUnits) {
  struct Case {
    Late first;
    Late second;
  };
  const Case cases[] = {
      // 1 us late on a polled clock against 999 ns late on the steady clock.
      {{0, 1, false, 9}, {0, 999, true, 1}},
      // 1001 ns against 1 us: the nanoseconds beyond count.
      {{0, 1001, true, 9}, {0, 1, false, 1}},
      // Equally late across units: start order.
      {{0, 2000, true, 1}, {5, 7, false, 2}},
      {{5, 7, false, 1}, {0, 2000, true, 2}},
      // The whole range: a polled clock's lateness past what nanoseconds hold.
      {{kMin, kMax, false, 9}, {kMin, kMax, true, 1}},
      {{kMin, kMax, true, 9}, {0, kMax / 1000, false, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(RunsBefore(Make(c.first), Make(c.second))) << c.first.sequence;
    EXPECT_FALSE(RunsBefore(Make(c.second), Make(c.first))) << c.first.sequence;
  }
}

TEST(DueStarts, SortKeepsWhatIsLeftInOrderAfterPartialRuns) {
  DueStarts due;
  due.Add(Make({0, 10, false, 3}));
  due.Add(Make({0, 30, false, 1}));
  due.Add(Make({0, 20, false, 2}));
  due.Sort();
  EXPECT_EQ(due.Front().sequence, 1U);
  due.PopFront();
  // A later batch merges with what was left.
  due.Add(Make({0, 25, false, 4}));
  due.Add(Make({0, 10, false, 0}));
  due.Sort();
  std::vector<std::uint64_t> order;
  while (!due.Empty()) {
    order.push_back(due.Front().sequence);
    due.PopFront();
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 2, 0, 3}));
}

}  // namespace
}  // namespace Quorin::Time::Service::Detail
