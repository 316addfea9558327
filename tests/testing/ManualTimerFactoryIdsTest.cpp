// Ids of ManualTimerFactory's starts: one space for the whole process, odd
// values, right across the wrap of the pointer width.
#include <time/testing/ManualTimerFactory.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CompletionLog.h"
#include "TimerIds.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualTimerFactory;
using Quorin::Time::Testing::Detail::SetNextTimerIdForTesting;
using Quorin::Time::Testing::Tests::Entries;
using Quorin::Time::Testing::Tests::Log;

std::uintptr_t ValueOf(const TimerId* id) {
  return reinterpret_cast<std::uintptr_t>(id);
}

// The counter value whose id is the largest of the pointer width; the next
// one wraps to the smallest.
constexpr std::uint64_t kLastBeforeWrap = UINTPTR_MAX >> 1U;

// Two factories never hand out the same pending id, so neither cancels the
// other's start.
TEST(ManualTimerFactoryIds, AreOddAndUniqueAcrossFactories) {
  ManualTimerFactory one;
  ManualTimerFactory two;
  const auto timerOne = one.CreateDurationTimer();
  const auto timerTwo = two.CreateDurationTimer();
  std::set<std::uintptr_t> seen;
  std::vector<TimerId*> idsTwo;
  for (int i = 0; i < 20; ++i) {
    TimerId* a = timerOne->Start(1ms, {}, {});
    TimerId* b = timerTwo->Start(1ms, {}, {});
    idsTwo.push_back(b);
    for (TimerId* id : {a, b}) {
      EXPECT_EQ(ValueOf(id) & 1U, 1U);
      EXPECT_TRUE(seen.insert(ValueOf(id)).second);
    }
  }
  for (TimerId* id : idsTwo) {
    EXPECT_FALSE(one.IsPending(id));
    EXPECT_FALSE(one.Cancel(id));
    EXPECT_FALSE(timerOne->Cancel(id));
    EXPECT_TRUE(two.IsPending(id));
  }
}

// Starts made on both sides of the wrap: never null, all distinct, Cancel and
// IsPending right for each, and starts due at once complete in start order
// (the order has a sequence of its own, not the id).
TEST(ManualTimerFactoryIds, StayRightAcrossTheWrap) {
  constexpr int kBefore = 3;
  constexpr int kStarts = 8;
  SetNextTimerIdForTesting(kLastBeforeWrap - kBefore);
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  std::vector<TimerId*> ids;
  for (int i = 0; i < kStarts; ++i) ids.push_back(log.Start(*timer, 0ms, std::to_string(i)));
  // The first kBefore + 1 have the largest values, the rest wrapped.
  EXPECT_EQ(ValueOf(ids[kBefore]), UINTPTR_MAX);
  EXPECT_LT(ValueOf(ids[kBefore + 1]), ValueOf(ids[0]));
  const std::set<TimerId*> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(distinct.count(nullptr), 0U);
  for (TimerId* id : ids) EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(timer->Cancel(ids[6]));
  EXPECT_TRUE(factory.Cancel(ids[1]));
  EXPECT_FALSE(timer->IsPending(ids[1]));
  EXPECT_FALSE(factory.IsPending(ids[6]));
  EXPECT_TRUE(timer->IsPending(ids[5]));
  EXPECT_EQ(factory.RunUntilIdle(), static_cast<std::size_t>(kStarts));
  EXPECT_EQ(log.entries, (Entries{"6:cancelled", "1:cancelled", "0", "2", "3", "4", "5", "7"}));
  for (TimerId* id : ids) EXPECT_FALSE(timer->Cancel(id));
}

// After the wrap, a value still held by a pending start made long before is
// passed over, and the old start stays the one its id names.
TEST(ManualTimerFactoryIds, PassOverAValueStillPending) {
  SetNextTimerIdForTesting(1);
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  TimerId* old = log.Start(*timer, 1ms, "old");
  SetNextTimerIdForTesting(kLastBeforeWrap);
  std::vector<TimerId*> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(log.Start(*timer, 1ms, "new" + std::to_string(i)));
  for (TimerId* id : fresh) {
    EXPECT_NE(id, old);
    EXPECT_NE(id, nullptr);
  }
  EXPECT_TRUE(timer->Cancel(old));
  for (TimerId* id : fresh) EXPECT_TRUE(timer->IsPending(id));
  EXPECT_EQ(factory.Advance(1ms), 5u);
  EXPECT_EQ(log.entries, (Entries{"old:cancelled", "new0", "new1", "new2", "new3"}));
}

}  // namespace
