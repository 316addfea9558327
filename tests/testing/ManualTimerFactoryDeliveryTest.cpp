// Delivery rounds of ManualTimerFactory: queued SecondOutcomes, then the
// starts found due, furthest past first; cancels that win inside a round.
#include <time/testing/ManualTimerFactory.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include "CompletionLog.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualTimerFactory;
using Quorin::Time::Testing::Tests::Entries;
using Quorin::Time::Testing::Tests::Log;

// One round: the SecondOutcomes queued before it, in Cancel order (not start
// order, not due order), then the due starts.
TEST(ManualTimerFactoryDelivery, QueuedSecondOutcomesComeFirstInCancelOrder) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  log.Start(*timer, 1ms, "a");
  TimerId* b = log.Start(*timer, 2ms, "b");
  log.Start(*timer, 1ms, "c");
  TimerId* d = log.Start(*timer, 5ms, "d");
  TimerId* e = log.Start(*timer, 0ms, "e");
  EXPECT_TRUE(timer->Cancel(d));
  EXPECT_TRUE(factory.Cancel(b));
  EXPECT_TRUE(timer->Cancel(e));
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(factory.Advance(3ms), 5u);
  EXPECT_EQ(log.entries, (Entries{"d:cancelled", "b:cancelled", "e:cancelled", "a", "c"}));
}

// The starts of a round: "first", "second" and "third" due together, in that
// start order, and "later" due 1 ms after them.
struct RoundIds {
  TimerId* first = nullptr;
  TimerId* second = nullptr;
  TimerId* later = nullptr;
};

// What the first callback of the round does, and what comes of it.
struct RoundCase {
  const char* name;
  void (*act)(ManualTimerFactory& factory, IDurationTimer& timer, const RoundIds& ids, Log& log);
  std::size_t firstAdvance;  // completions run by the Advance to the round
  Entries expected;          // after a second Advance, to "later"
};

void PrintTo(const RoundCase& param, std::ostream* out) {
  *out << param.name;
}

class ManualTimerFactoryRound : public ::testing::TestWithParam<RoundCase> {};

TEST_P(ManualTimerFactoryRound, CallbackActsOnItsRound) {
  const RoundCase& param = GetParam();
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  RoundIds ids;
  ids.first = timer->Start(
      1ms,
      [&] {
        log.entries.push_back("first");
        param.act(factory, *timer, ids, log);
      },
      log.Cancelled("first"));
  ids.second = log.Start(*timer, 1ms, "second");
  log.Start(*timer, 1ms, "third");
  ids.later = log.Start(*timer, 2ms, "later");
  EXPECT_EQ(factory.Advance(1ms), param.firstAdvance);
  factory.Advance(1ms);
  EXPECT_EQ(log.entries, param.expected);
  EXPECT_EQ(factory.PendingCount(), 0u);
  EXPECT_EQ(factory.RunUntilIdle(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualTimerFactoryRound,
    ::testing::Values(
        // A sibling collected into the round: the cancel wins, the sibling is
        // skipped, and its SecondOutcome comes after the rest of the round,
        // in the same Advance.
        RoundCase{"CancelSibling",
                  [](ManualTimerFactory&, IDurationTimer& timer, const RoundIds& ids, Log& log) {
                    log.entries.push_back(timer.Cancel(ids.second) ? "won" : "lost");
                    log.entries.push_back(timer.IsPending(ids.second) ? "pending" : "not pending");
                  },
                  3,
                  {"first", "won", "not pending", "third", "second:cancelled", "later"}},
        // The same through the factory.
        RoundCase{"FactoryCancelsSibling",
                  [](ManualTimerFactory& factory, IDurationTimer&, const RoundIds& ids, Log&) {
                    EXPECT_TRUE(factory.Cancel(ids.second));
                  },
                  3,
                  {"first", "third", "second:cancelled", "later"}},
        // A start not yet due: its SecondOutcome runs in the next round.
        RoundCase{"CancelLater",
                  [](ManualTimerFactory&, IDurationTimer& timer, const RoundIds& ids, Log&) {
                    EXPECT_TRUE(timer.Cancel(ids.later));
                  },
                  4,
                  {"first", "second", "third", "later:cancelled"}},
        // The callback's own start has begun: too late to cancel it.
        RoundCase{
            "CancelItself",
            [](ManualTimerFactory& factory, IDurationTimer& timer, const RoundIds& ids, Log& log) {
              log.entries.push_back(timer.Cancel(ids.first) ? "won" : "lost");
              log.entries.push_back(std::to_string(factory.PendingCount()) + " pending");
            },
            3,
            {"first", "lost", "3 pending", "second", "third", "later"}},
        // RunUntilIdle from a callback runs the queued SecondOutcome at once,
        // and not the siblings, which the outer round owns.
        RoundCase{
            "RunUntilIdleInside",
            [](ManualTimerFactory& factory, IDurationTimer& timer, const RoundIds& ids, Log& log) {
              timer.Cancel(ids.second);
              log.entries.push_back(std::to_string(factory.RunUntilIdle()));
            },
            2,
            {"first", "second:cancelled", "1", "third", "later"}},
        // A start made by the callback, due at once (and further past than
        // the siblings): it is found in the next round of the same Advance.
        RoundCase{"StartDueNow",
                  [](ManualTimerFactory&, IDurationTimer& timer, const RoundIds&, Log& log) {
                    log.Start(timer, -1s, "new");
                  },
                  4,
                  {"first", "second", "third", "new", "later"}}),
    [](const ::testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.name); });

TEST(ManualTimerFactoryDelivery, RunUntilIdleRunsWhatIsQueuedAndDueWithoutMovingTime) {
  ManualTimerFactory factory(TimePoint(10ms), TimePoint(20ms));
  Log log;
  const auto timer = factory.CreateDurationTimer();
  TimerId* cancelled = log.Start(*timer, 5ms, "cancelled");
  log.Start(*timer, 0ms, "due");
  log.Start(*timer, 1ms, "later");
  EXPECT_TRUE(timer->Cancel(cancelled));
  EXPECT_EQ(factory.RunUntilIdle(), 2u);
  EXPECT_EQ(log.entries, (Entries{"cancelled:cancelled", "due"}));
  EXPECT_EQ(factory.Steady().Now(), TimePoint(10ms));
  EXPECT_EQ(factory.System().Now(), TimePoint(20ms));
  EXPECT_EQ(factory.RunUntilIdle(), 0u);
  factory.Steady().Advance(1ms);  // moved directly: RunUntilIdle finds it due
  EXPECT_EQ(factory.RunUntilIdle(), 1u);
  EXPECT_EQ(log.entries.back(), "later");
}

// An empty completion callback is a start like any other.
TEST(ManualTimerFactoryDelivery, EmptyCompletionIsAcceptedAndCompletes) {
  ManualTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  TimerId* fires = timer->StartWithReason(1ms, {});
  TimerId* cancelled = timer->StartWithReason(1ms, {});
  ASSERT_NE(fires, nullptr);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_TRUE(timer->IsPending(fires));
  EXPECT_EQ(factory.PendingCount(), 2u);
  EXPECT_TRUE(timer->Cancel(cancelled));
  EXPECT_EQ(factory.RunUntilIdle(), 1u);
  EXPECT_EQ(factory.Advance(1ms), 1u);
  EXPECT_FALSE(timer->IsPending(fires));
}

// Every SteadyClock object reads the same counter, and every SystemClock the
// same wall clock: each class counts as one clock, read once per round, so
// starts due at one instant complete in start order, whatever clock object
// each timer holds.
template <typename Clock>
void ExpectStartOrderAcrossClockObjects() {
  constexpr int kTimers = 200;
  ManualTimerFactory factory;
  std::vector<std::shared_ptr<IDeadlineTimer>> timers;
  timers.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(factory.CreateDeadlineTimer(std::make_shared<Clock>()));
  }
  const TimePoint instant = Clock().Now() - 1s;
  std::vector<int> order;
  // Started from the last timer to the first: neither the timers' nor the
  // clocks' addresses follow the start order.
  for (int i = 0; i < kTimers; ++i) {
    timers[static_cast<std::size_t>(kTimers - 1 - i)]->Start(
        instant, [&order, i] { order.push_back(i); }, {});
  }
  EXPECT_EQ(factory.RunUntilIdle(), static_cast<std::size_t>(kTimers));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTimers));
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ManualTimerFactoryDelivery, SystemClockObjectsCountAsOneClock) {
  ExpectStartOrderAcrossClockObjects<SystemClock>();
}

TEST(ManualTimerFactoryDelivery, SteadyClockObjectsCountAsOneClock) {
  ExpectStartOrderAcrossClockObjects<SteadyClock>();
}

// The factory's own clocks are two clocks: due at the same lateness, starts
// on them go in start order, and the one further past goes first.
TEST(ManualTimerFactoryDelivery, FactoryClocksTieInStartOrder) {
  ManualTimerFactory factory(TimePoint(0ms), TimePoint(1'000'000s));
  Log log;
  const auto steady = factory.CreateSteadyDeadlineTimer();
  const auto system = factory.CreateSystemDeadlineTimer();
  const auto durations = factory.CreateDurationTimer();
  log.Start(*system, TimePoint(1'000'000s + 4ms), "system+4");
  log.Start(*steady, TimePoint(4ms), "steady+4");
  log.Start(*durations, 4ms, "duration+4");
  log.Start(*system, TimePoint(1'000'000s + 3ms), "system+3");
  EXPECT_EQ(factory.Advance(5ms), 4u);
  EXPECT_EQ(log.entries, (Entries{"system+3", "system+4", "steady+4", "duration+4"}));
}

}  // namespace
