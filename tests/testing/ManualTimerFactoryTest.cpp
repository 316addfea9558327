#include <time/testing/ManualTimerFactory.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CompletionLog.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualSteadyClock;
using Quorin::Time::Testing::ManualTimerFactory;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Quorin::Time::Testing::Tests::Entries;
using Quorin::Time::Testing::Tests::Log;

TEST(ManualTimerFactory, DurationTimerFiresWhenItsTimeIsReached) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  TimerId* id = log.Start(*timer, 5ms, "a");
  EXPECT_EQ(factory.Advance(4ms), 0u);
  EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(factory.IsPending(id));
  EXPECT_EQ(factory.Advance(1ms), 1u);
  EXPECT_EQ(log.entries, Entries{"a"});
  EXPECT_FALSE(timer->IsPending(id));
  EXPECT_EQ(factory.PendingCount(), 0u);
  EXPECT_EQ(factory.Steady().Now(), TimePoint(5ms));
  EXPECT_EQ(factory.System().Now(), TimePoint(5ms));
}

// Several starts on one timer and on timers of both clocks: by due time, and
// starts due together in the order they were started.
TEST(ManualTimerFactory, CompletesByDueTimeThenByStartOrder) {
  ManualTimerFactory factory;
  Log log;
  const auto durations = factory.CreateDurationTimer();
  const auto steady = factory.CreateSteadyDeadlineTimer();
  const auto system = factory.CreateSystemDeadlineTimer();
  log.Start(*durations, 30ms, "a30");
  log.Start(*durations, 10ms, "b10");
  log.Start(*system, TimePoint(10ms), "c10");
  log.Start(*durations, 20ms, "d20");
  log.Start(*steady, TimePoint(10ms), "e10");
  log.Start(*durations, 10ms, "f10");
  log.Start(*steady, TimePoint(31ms), "g31");
  EXPECT_EQ(factory.Advance(30ms), 6u);
  EXPECT_EQ(log.entries, (Entries{"b10", "c10", "e10", "f10", "d20", "a30"}));
  EXPECT_EQ(factory.PendingCount(), 1u);
}

// Clocks on different time lines: what became due earlier during the step
// runs first, whatever the raw numbers.
TEST(ManualTimerFactory, OrdersAcrossClocksByHowLongAgoEachBecameDue) {
  ManualTimerFactory factory(TimePoint(0ms), TimePoint(1'700'000'000s));
  Log log;
  const auto wall = factory.CreateSystemDeadlineTimer();
  const auto durations = factory.CreateDurationTimer();
  const auto steady = factory.CreateSteadyDeadlineTimer();
  log.Start(*wall, factory.System().Now() + 5ms, "wall+5");
  log.Start(*durations, 10ms, "steady+10");
  log.Start(*steady, TimePoint(3ms), "steady+3");
  EXPECT_EQ(factory.Advance(20ms), 3u);
  EXPECT_EQ(log.entries, (Entries{"steady+3", "wall+5", "steady+10"}));
}

TEST(ManualTimerFactory, AdvanceByZeroCompletesWhatIsAlreadyDue) {
  ManualTimerFactory factory(TimePoint(1s), TimePoint(1s));
  Log log;
  const auto durations = factory.CreateDurationTimer();
  const auto deadlines = factory.CreateSteadyDeadlineTimer();
  log.Start(*durations, 0ms, "zero");
  log.Start(*durations, -5ms, "negative");
  log.Start(*deadlines, TimePoint(0s), "past");
  log.Start(*durations, 1ms, "later");
  durations->StartWithReason(0ms, nullptr);  // no callback at all
  EXPECT_EQ(factory.Advance(0ms), 4u);
  EXPECT_EQ(log.entries, (Entries{"past", "negative", "zero"}));
  // Moving the clock directly completes nothing until the next Advance.
  factory.Steady().Advance(1ms);
  EXPECT_EQ(factory.PendingCount(), 1u);
  EXPECT_EQ(factory.Advance(0ms), 1u);
  EXPECT_EQ(factory.Advance(0ms), 0u);
}

// Due times saturate: Now + Duration::max() is TimePoint::max(), and
// Now + Duration::min() from a negative reading is TimePoint::min().
TEST(ManualTimerFactory, DueTimesSaturateInsteadOfWrapping) {
  ManualTimerFactory factory(TimePoint(-1s), TimePoint{});
  Log log;
  const auto timer = factory.CreateDurationTimer();
  log.Start(*timer, Duration::min(), "long ago");
  factory.Steady().Set(TimePoint(1s));
  log.Start(*timer, Duration::max(), "never");
  factory.Steady().Set(TimePoint::max() - 1us);
  EXPECT_EQ(factory.Advance(0us), 1u);
  EXPECT_EQ(log.entries, Entries{"long ago"});
  EXPECT_EQ(factory.PendingCount(), 1u);
}

TEST(ManualTimerFactory, StartFromACallbackCompletesInTheSameAdvanceWhenDue) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      10ms,
      [&] {
        log.entries.push_back("a");
        log.Start(*timer, 0ms, "now");
        log.Start(*timer, 1ms, "later");
      },
      nullptr);
  EXPECT_EQ(factory.Advance(10ms), 2u);
  EXPECT_EQ(log.entries, (Entries{"a", "now"}));
  EXPECT_EQ(factory.Advance(1ms), 1u);
  EXPECT_EQ(log.entries.back(), "later");
}

TEST(ManualTimerFactory, CallbackMayCancelAStartThatIsDueToo) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  TimerId* second = nullptr;
  timer->Start(
      1ms,
      [&] {
        log.entries.push_back("first");
        EXPECT_TRUE(timer->Cancel(second));
      },
      nullptr);
  second = log.Start(*timer, 1ms, "second");
  // The cancel wins although "second" was due in the same round; its
  // SecondOutcome runs in the next round of the same Advance.
  EXPECT_EQ(factory.Advance(1ms), 2u);
  EXPECT_EQ(log.entries, (Entries{"first", "second:cancelled"}));
}

TEST(ManualTimerFactory, CallbackMayAdvanceAgain) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  std::size_t inner = 0;
  timer->Start(
      10ms,
      [&] {
        log.entries.push_back("outer");
        inner = factory.Advance(5ms);
      },
      nullptr);
  log.Start(*timer, 15ms, "inner");
  EXPECT_EQ(factory.Advance(10ms), 1u);
  EXPECT_EQ(inner, 1u);
  EXPECT_EQ(log.entries, (Entries{"outer", "inner"}));
  EXPECT_EQ(factory.Steady().Now(), TimePoint(15ms));
}

// Cancel runs nothing: the SecondOutcome is queued for the next Advance or
// RunUntilIdle, and runs once.
TEST(ManualTimerFactory, CancelQueuesOneSecondOutcome) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  TimerId* a = log.Start(*timer, 1ms, "a");
  TimerId* b = log.Start(*timer, 1ms, "b");
  EXPECT_TRUE(timer->Cancel(b));
  EXPECT_TRUE(factory.Cancel(a));
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(timer->IsPending(a));
  EXPECT_FALSE(factory.IsPending(b));
  EXPECT_EQ(factory.PendingCount(), 0u);
  EXPECT_FALSE(timer->Cancel(a));
  EXPECT_FALSE(factory.Cancel(b));
  EXPECT_EQ(factory.Advance(1s), 2u);
  EXPECT_EQ(log.entries, (Entries{"b:cancelled", "a:cancelled"}));  // in Cancel order
  EXPECT_EQ(factory.Advance(0s), 0u);
  EXPECT_EQ(factory.RunUntilIdle(), 0u);
}

// None of these ids may be dereferenced (AddressSanitizer would tell); each
// gives false and leaves the pending start alone.
TEST(ManualTimerFactory, BadIdsGiveFalse) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  const auto other = factory.CreateSteadyDeadlineTimer();
  TimerId* pending = log.Start(*timer, 1ms, "pending");
  TimerId* completed = log.Start(*other, TimePoint(0ms), "done");
  factory.Advance(0ms);
  // Null, completed, never handed out, and even (the test double's ids are odd).
  TimerId* const bad[] = {nullptr, completed, reinterpret_cast<TimerId*>(std::uintptr_t{0xdead}),
                          reinterpret_cast<TimerId*>(UINTPTR_MAX - 1)};
  for (TimerId* id : bad) {
    EXPECT_FALSE(timer->IsPending(id));
    EXPECT_FALSE(timer->Cancel(id));
    EXPECT_FALSE(factory.IsPending(id));
    EXPECT_FALSE(factory.Cancel(id));
  }
  // Another timer's id.
  EXPECT_FALSE(other->IsPending(pending));
  EXPECT_FALSE(other->Cancel(pending));
  EXPECT_TRUE(timer->IsPending(pending));
  EXPECT_EQ(log.entries, Entries{"done"});
}

// Before the id space wraps (ManualTimerFactoryIdsTest reaches it), ids are
// fresh for every start.
TEST(ManualTimerFactory, IdsAreFreshForEachStart) {
  ManualTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  std::set<TimerId*> ids;
  for (int i = 0; i < 100; ++i) {
    TimerId* id = timer->Start(0ms, nullptr, nullptr);
    if (i % 2 == 0) timer->Cancel(id);
    factory.Advance(0ms);
    EXPECT_TRUE(ids.insert(id).second);
  }
  EXPECT_EQ(ids.count(nullptr), 0u);
}

TEST(ManualTimerFactory, BadStepsThrowAndChangeNothing) {
  ManualTimerFactory factory(TimePoint(Duration(kMax - 10)), TimePoint(Duration(5)));
  Log log;
  const auto timer = factory.CreateDurationTimer();
  log.Start(*timer, 0ms, "due");
  EXPECT_THROW(factory.Advance(Duration(-1)), std::invalid_argument);
  EXPECT_THROW(factory.Advance(Duration(11)), std::overflow_error);
  EXPECT_EQ(factory.Steady().Now(), TimePoint(Duration(kMax - 10)));
  EXPECT_EQ(factory.System().Now(), TimePoint(Duration(5)));
  EXPECT_EQ(factory.PendingCount(), 1u);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_THROW(factory.CreateDeadlineTimer(nullptr), std::invalid_argument);
}

TEST(ManualTimerFactory, HandsOutItsOwnClocks) {
  auto factory = std::make_unique<ManualTimerFactory>();
  const auto steady = factory->CreateSteadyClock();
  const auto system = factory->CreateSystemClock();
  EXPECT_EQ(steady.get(), &factory->Steady());
  EXPECT_EQ(system.get(), &factory->System());
  EXPECT_EQ(factory->CreateSteadyClock(), steady);
  const auto chronometer = factory->CreateChronometer();
  factory->Advance(5ms);
  factory->System().Set(TimePoint(-1s));
  EXPECT_EQ(chronometer->GetCurrentTimeStamp(), 5ms);
  EXPECT_EQ(chronometer->Now(), TimePoint(5ms));
  factory.reset();
  EXPECT_EQ(steady->Now(), TimePoint(5ms));
  EXPECT_EQ(system->Now(), TimePoint(-1s));
}

// A deadline timer on a clock the factory does not own: Advance reads it but
// does not move it.
TEST(ManualTimerFactory, DeadlineTimerOnAUsersClock) {
  ManualTimerFactory factory;
  Log log;
  const auto clock = std::make_shared<ManualSteadyClock>(TimePoint(1h));
  const auto timer = factory.CreateDeadlineTimer(clock);
  log.Start(*timer, TimePoint(1h + 1ms), "user");
  EXPECT_EQ(factory.Advance(1s), 0u);
  clock->Advance(1ms);
  EXPECT_EQ(factory.Advance(0ms), 1u);
  EXPECT_EQ(log.entries, Entries{"user"});
}

TEST(ManualTimerFactory, ThrowingCallbackLeavesTheRestPending) {
  ManualTimerFactory factory;
  Log log;
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      1ms, [] { throw std::runtime_error("boom"); }, nullptr);
  log.Start(*timer, 1ms, "next");
  EXPECT_THROW(factory.Advance(1ms), std::runtime_error);
  EXPECT_EQ(factory.PendingCount(), 1u);
  EXPECT_EQ(factory.Advance(0ms), 1u);
  EXPECT_EQ(log.entries, Entries{"next"});
}

// Threads advance at once near the end of the range, the system clock closer
// to it than the steady clock, with room for one step: each Advance either
// moves both clocks or, when it throws, neither. Repeated, as the threads
// meet at the check only now and then.
TEST(ManualTimerFactory, ConcurrentAdvanceThatThrowsChangesNothing) {
  constexpr int kRepeats = 300;
  constexpr int kThreads = 4;
  constexpr std::int64_t kStep = 7;
  const TimePoint steadyStart(Duration(kMax - 100));
  const TimePoint systemStart(Duration(kMax - 10));
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    ManualTimerFactory factory(steadyStart, systemStart);
    std::atomic<int> ready{0};
    std::atomic<int> moved{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        try {
          factory.Advance(Duration(kStep));
          ++moved;
        } catch (const std::overflow_error&) {
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(moved.load(), 1);
    ASSERT_EQ(factory.Steady().Now(), steadyStart + Duration(kStep)) << "repeat " << repeat;
    ASSERT_EQ(factory.System().Now(), systemStart + Duration(kStep)) << "repeat " << repeat;
  }
}

// Threads start, cancel and advance at once; every start completes once.
TEST(ManualTimerFactory, EveryStartCompletesOnceUnderConcurrentUse) {
  constexpr int kThreads = 8;
  constexpr int kStarts = 300;
  ManualTimerFactory factory;
  std::vector<std::atomic<int>> completions(kThreads * kStarts);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto timer = factory.CreateDurationTimer();
      for (int i = 0; i < kStarts; ++i) {
        std::atomic<int>& count = completions[static_cast<std::size_t>(t * kStarts + i)];
        const auto done = [&count] { ++count; };
        TimerId* id = timer->Start(Duration(i % 7), done, done);
        if (i % 5 == 0) timer->Cancel(id);
        factory.Advance(Duration(1));
      }
      factory.Advance(1ms);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(factory.PendingCount(), 0u);
  for (const auto& count : completions) EXPECT_EQ(count.load(), 1);
}

}  // namespace
