// Ids of ManualTimerFactory's starts: one space for the whole process, odd
// values, right across the wrap of the pointer width, and what a start does
// when the space is used up.
#include <time/testing/ManualTimerFactory.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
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
using Quorin::Time::Testing::Detail::SetTimerIdLimitForTesting;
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

// The same across factories: after the counter comes round, a value still
// held by another factory's pending start is passed over too, so that
// factory's Cancel and IsPending go on naming its own start only.
TEST(ManualTimerFactoryIds, PassOverAValueStillPendingInAnotherFactory) {
  SetNextTimerIdForTesting(1);
  ManualTimerFactory first;
  ManualTimerFactory second;
  Log log;
  const auto old = first.CreateDurationTimer();
  const auto fresh = second.CreateDurationTimer();
  std::vector<TimerId*> olds;
  for (int i = 0; i < 3; ++i) olds.push_back(log.Start(*old, 1ms, "old" + std::to_string(i)));
  SetNextTimerIdForTesting(kLastBeforeWrap);
  std::vector<TimerId*> news;
  for (int i = 0; i < 6; ++i) news.push_back(log.Start(*fresh, 1ms, "new" + std::to_string(i)));
  for (TimerId* id : news) {
    for (TimerId* held : olds) EXPECT_NE(id, held);
    EXPECT_FALSE(first.IsPending(id));
    EXPECT_FALSE(old->Cancel(id));
  }
  for (TimerId* id : olds) {
    EXPECT_FALSE(second.IsPending(id));
    EXPECT_FALSE(fresh->Cancel(id));
    EXPECT_TRUE(old->IsPending(id));
  }
  EXPECT_EQ(first.Advance(1ms), 3u);
  EXPECT_EQ(second.Advance(1ms), 6u);
  EXPECT_EQ(log.entries.size(), 9u);
}

// Restores the id limit however the test ends.
struct IdLimit {
  explicit IdLimit(std::size_t limit) { SetTimerIdLimitForTesting(limit); }
  ~IdLimit() { SetTimerIdLimitForTesting(0); }
  IdLimit(const IdLimit&) = delete;
  IdLimit& operator=(const IdLimit&) = delete;
};

// When the space has no id left, StartWithReason throws std::length_error,
// in every factory of the process: nothing is started and no callback runs.
// An id stays taken until its start has completed (a cancelled start's
// until its SecondOutcome has run).
TEST(ManualTimerFactoryIds, AStartWithNoIdLeftThrowsLengthErrorAndStartsNothing) {
  constexpr std::size_t kLimit = 3;
  const IdLimit limit(kLimit);
  ManualTimerFactory factory;
  ManualTimerFactory other;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  const auto deadline = other.CreateSteadyDeadlineTimer();
  std::vector<TimerId*> ids;
  for (std::size_t i = 0; i < kLimit; ++i) {
    ids.push_back(log.Start(*timer, 1ms, std::to_string(i)));
  }
  EXPECT_THROW(log.Start(*timer, 1ms, "refused"), std::length_error);
  EXPECT_THROW(log.Start(*deadline, other.CreateSteadyClock()->Now(), "refused"),
               std::length_error);
  for (TimerId* id : ids) EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(timer->Cancel(ids[1]));
  EXPECT_THROW(log.Start(*timer, 1ms, "refused"), std::length_error);  // still queued
  EXPECT_EQ(factory.RunUntilIdle(), 1u);
  TimerId* const again = log.Start(*timer, 1ms, "again");
  EXPECT_TRUE(timer->IsPending(again));
  EXPECT_EQ(factory.Advance(1ms), 3u);
  EXPECT_EQ(other.RunUntilIdle(), 0u);
  EXPECT_EQ(log.entries, (Entries{"1:cancelled", "0", "2", "again"}));
}

// Random starts, cancels and checks on two factories while the counter is
// moved to the wrap and back to values drawn before, against a model of
// which ids are pending in which factory.
TEST(ManualTimerFactoryIds, MatchTheModelOfPendingIdsAcrossWrapsAndFactories) {
  std::mt19937 random(17);
  SetNextTimerIdForTesting(1);
  ManualTimerFactory factories[2];
  const std::shared_ptr<Quorin::Time::IDurationTimer> timers[2] = {
      factories[0].CreateDurationTimer(), factories[1].CreateDurationTimer()};
  struct Model {
    int factory;
    bool pending;
    bool dueNow;
  };
  std::map<TimerId*, Model> live;  // started, not yet completed
  std::vector<TimerId*> kept;      // every id handed out
  int completions = 0;
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = random() % 10;
    const int f = static_cast<int>(random() % 2);
    if (op < 4) {
      const bool dueNow = random() % 2 == 0;
      TimerId* const id = timers[f]->Start(
          dueNow ? 0ms : 1h, [&] { ++completions; }, [&] { ++completions; });
      ASSERT_NE(id, nullptr);
      ASSERT_EQ(live.count(id), 0u) << "step " << step << ": the id of a start still live";
      live[id] = Model{f, true, dueNow};
      kept.push_back(id);
    } else if (op < 6 && !kept.empty()) {
      TimerId* const id = kept[random() % kept.size()];
      const auto it = live.find(id);
      const bool expected = it != live.end() && it->second.pending && it->second.factory == f;
      ASSERT_EQ(factories[f].Cancel(id), expected) << "step " << step;
      if (expected) it->second.pending = false;
    } else if (op < 8 && !kept.empty()) {
      TimerId* const id = kept[random() % kept.size()];
      const auto it = live.find(id);
      const bool expected = it != live.end() && it->second.pending && it->second.factory == f;
      ASSERT_EQ(timers[f]->IsPending(id), expected) << "step " << step;
    } else if (op == 8) {
      std::size_t done = 0;
      for (auto it = live.begin(); it != live.end();) {
        if (it->second.factory == f && (!it->second.pending || it->second.dueNow)) {
          it = live.erase(it);
          ++done;
        } else {
          ++it;
        }
      }
      ASSERT_EQ(factories[f].RunUntilIdle(), done) << "step " << step;
    } else {
      // Near the wrap, or back to the values drawn at the test's start.
      SetNextTimerIdForTesting(random() % 2 == 0 ? kLastBeforeWrap - random() % 8
                                                 : 1 + random() % 8);
    }
  }
  for (ManualTimerFactory& factory : factories) factory.RunUntilIdle();
  EXPECT_GT(completions, 0);
}

}  // namespace
