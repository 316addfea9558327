#include <time/service/RepeatingTimer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time/Clock.h>
#include <time/SteadyClock.h>
#include <time/Timer.h>
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualTimerFactory.h>

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Service::RepeatingTimer;
using Quorin::Time::Service::ThreadTimerFactory;
using Quorin::Time::Testing::ManualTimerFactory;

bool WaitFor(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A repeating timer on a ManualTimerFactory's duration timer and steady
// clock, recording the clock's reading at each tick.
class RepeatingTimerOnManualTime : public ::testing::Test {
 protected:
  explicit RepeatingTimerOnManualTime(TimePoint steadyStart = TimePoint{})
      : factory_(steadyStart, TimePoint{}),
        repeating_(std::make_unique<RepeatingTimer>(factory_.CreateDurationTimer(),
                                                    factory_.CreateSteadyClock())) {}

  // The ticks' readings, in microseconds.
  std::function<void()> Record() {
    return [this] { ticks_.push_back(factory_.Steady().Now().time_since_epoch().count()); };
  }

  ManualTimerFactory factory_;
  std::vector<std::int64_t> ticks_;
  std::unique_ptr<RepeatingTimer> repeating_;
};

struct GridCase {
  const char* name;
  std::int64_t period;
  std::vector<std::int64_t> steps;  // Advance by each, in order
  std::vector<std::int64_t> ticks;  // the readings at the ticks, in order
};

// Ticks stay on the grid start + k * period however time arrives: each tick
// is due a period after the previous due time, not after the previous tick,
// and a late tick runs once, with the missed ones skipped.
TEST_F(RepeatingTimerOnManualTime, TicksStayOnTheGrid) {
  const GridCase cases[] = {
      {"on time", 10, {10, 10, 10}, {10, 20, 30}},
      {"short of a tick", 10, {9, 0}, {}},
      {"small steps run late without drifting", 10, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {12, 21, 30}},
      {"late by less than a period", 10, {15, 5}, {15, 20}},
      {"late by exactly a period", 10, {20, 10}, {20, 30}},
      {"a jump over missed ticks runs one", 10, {35, 4, 1, 10}, {35, 40, 50}},
      {"a jump of many periods", 10, {1'000'005, 5}, {1'000'005, 1'000'010}},
      {"one microsecond", 1, {1, 1, 5, 1}, {1, 2, 7, 8}},
      {"a long period",
       3'600'000'000,
       {3'599'999'999, 1, 3'600'000'000},
       {3'600'000'000, 7'200'000'000}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    ticks_.clear();
    const TimePoint start = factory_.Steady().Now();
    repeating_->Start(Duration(c.period), Record());
    for (const std::int64_t step : c.steps) factory_.Advance(Duration(step));
    repeating_->Stop();
    for (std::int64_t& tick : ticks_) tick -= start.time_since_epoch().count();
    EXPECT_EQ(ticks_, c.ticks);
    EXPECT_EQ(factory_.PendingCount(), 0u);
  }
}

// Random periods and steps against a reference model of the grid: a tick at
// each step that reaches the due time, and the next due time the first grid
// point after the step's end.
TEST_F(RepeatingTimerOnManualTime, TicksMatchAReferenceModelOnRandomSteps) {
  std::mt19937_64 random(20261226);  // fixed: a failure replays
  for (int run = 0; run < 200; ++run) {
    const std::int64_t period = std::uniform_int_distribution<std::int64_t>(1, 50)(random);
    std::uniform_int_distribution<std::int64_t> step(0, period * 3);
    ticks_.clear();
    const std::int64_t start = factory_.Steady().Now().time_since_epoch().count();
    repeating_->Start(Duration(period), Record());
    std::vector<std::int64_t> expected;
    std::int64_t now = start;
    std::int64_t due = start + period;
    for (int i = 0; i < 30; ++i) {
      const std::int64_t size = step(random);
      factory_.Advance(Duration(size));
      now += size;
      if (now >= due) {
        expected.push_back(now);
        due += ((now - due) / period + 1) * period;
      }
    }
    repeating_->Stop();
    ASSERT_EQ(ticks_, expected) << "run " << run << ", period " << period;
  }
}

// onTick reads the time of its own tick, also after a long callback: a tick
// that runs past the next due times skips them instead of running at once.
TEST_F(RepeatingTimerOnManualTime, ASlowTickSkipsTheTicksItOverran) {
  int calls = 0;
  repeating_->Start(10us, [&] {
    ++calls;
    Record()();
    if (calls == 1) factory_.Steady().Advance(25us);  // onTick took 25 us
  });
  factory_.Advance(10us);  // tick at 10; the callback ends at 35
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10}));
  factory_.Advance(4us);  // 39
  EXPECT_EQ(ticks_.size(), 1u);
  factory_.Advance(1us);  // 40: the next grid point after 35
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 40}));
}

// A jump of the clock made outside Advance is noticed by the next delivery.
TEST_F(RepeatingTimerOnManualTime, AClockSetForwardGivesOneTick) {
  repeating_->Start(10us, Record());
  factory_.Steady().Set(TimePoint(95us));
  EXPECT_EQ(factory_.RunUntilIdle(), 1u);
  factory_.Advance(5us);
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{95, 100}));
}

TEST_F(RepeatingTimerOnManualTime, RejectsPeriodsThatAreNotPositive) {
  repeating_->Start(10us, Record());
  for (const Duration period : {Duration(0), Duration(-1), Duration::min()}) {
    SCOPED_TRACE(period.count());
    EXPECT_THROW(repeating_->Start(period, Record()), std::invalid_argument);
    // The running grid is left as it was.
    EXPECT_TRUE(repeating_->IsRunning());
    EXPECT_EQ(factory_.PendingCount(), 1u);
  }
  factory_.Advance(10us);
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10}));
}

TEST(RepeatingTimer, RejectsAnEmptyTimerOrClock) {
  ManualTimerFactory factory;
  EXPECT_THROW(RepeatingTimer(nullptr), std::invalid_argument);
  EXPECT_THROW(RepeatingTimer(nullptr, factory.CreateSteadyClock()), std::invalid_argument);
  EXPECT_THROW(RepeatingTimer(factory.CreateDurationTimer(), nullptr), std::invalid_argument);
}

TEST_F(RepeatingTimerOnManualTime, StopCancelsThePendingTickAndStartBeginsANewGrid) {
  EXPECT_FALSE(repeating_->IsRunning());
  repeating_->Stop();  // nothing to stop
  repeating_->Start(10us, Record());
  EXPECT_TRUE(repeating_->IsRunning());
  factory_.Advance(10us);
  repeating_->Stop();
  EXPECT_FALSE(repeating_->IsRunning());
  EXPECT_EQ(factory_.PendingCount(), 0u);
  factory_.Advance(13us);  // 23: the old grid's 20 passes without a tick
  repeating_->Start(10us, Record());
  factory_.Advance(10us);  // 33: on the new grid
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 33}));
}

// Restarting while running drops the old grid and its callback.
TEST_F(RepeatingTimerOnManualTime, StartWhileRunningRestarts) {
  int old = 0;
  repeating_->Start(10us, [&] { ++old; });
  factory_.Advance(7us);
  repeating_->Start(5us, Record());
  EXPECT_EQ(factory_.PendingCount(), 1u);
  factory_.Advance(3us);  // 10: the old grid's tick does not come
  factory_.Advance(2us);  // 12
  factory_.Advance(5us);  // 17
  EXPECT_EQ(old, 0);
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{12, 17}));
}

TEST_F(RepeatingTimerOnManualTime, AStopFromTheCallbackMakesThatTickTheLast) {
  repeating_->Start(10us, [&] {
    Record()();
    repeating_->Stop();
    EXPECT_FALSE(repeating_->IsRunning());
  });
  factory_.Advance(10us);
  factory_.Advance(50us);
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10}));
  EXPECT_FALSE(repeating_->IsRunning());
  EXPECT_EQ(factory_.PendingCount(), 0u);
}

TEST_F(RepeatingTimerOnManualTime, AStartFromTheCallbackBeginsAGridThere) {
  repeating_->Start(10us, [&] {
    Record()();
    repeating_->Start(3us, Record());
  });
  factory_.Advance(10us);  // tick at 10, then 13, 16, ...
  factory_.Advance(3us);
  factory_.Advance(3us);
  factory_.Advance(3us);
  factory_.Advance(1us);  // 20: the first grid is gone
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{10, 13, 16, 19}));
  EXPECT_EQ(factory_.PendingCount(), 1u);
}

// Destroyed from its own tick: no tick follows, and the callback's captures
// and the timer are released once the tick returns.
TEST_F(RepeatingTimerOnManualTime, MayBeDestroyedFromItsCallback) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = token;
  int calls = 0;
  repeating_->Start(10us, [this, &calls, token] {
    ++calls;
    repeating_.reset();
  });
  token.reset();
  factory_.Advance(10us);
  EXPECT_EQ(repeating_, nullptr);
  EXPECT_TRUE(watched.expired());
  factory_.Advance(100us);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(factory_.PendingCount(), 0u);
}

// Stop releases what the callback captures; a tick running at that moment
// keeps it until it returns.
TEST_F(RepeatingTimerOnManualTime, StopReleasesTheCallback) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = token;
  bool aliveAfterStop = false;
  repeating_->Start(10us, [this, token, &watched, &aliveAfterStop] {
    repeating_->Stop();
    aliveAfterStop = !watched.expired();
  });
  token.reset();
  factory_.Advance(10us);
  EXPECT_TRUE(aliveAfterStop);
  EXPECT_TRUE(watched.expired());
}

// A timer that ends a tick with SecondOutcome on its own (its factory is
// gone) stops the repeating timer.
TEST(RepeatingTimer, StopsWhenTheTimersFactoryIsDestroyed) {
  auto factory = std::make_unique<ManualTimerFactory>();
  RepeatingTimer repeating(factory->CreateDurationTimer(), factory->CreateSteadyClock());
  int ticks = 0;
  repeating.Start(10us, [&] { ++ticks; });
  factory.reset();
  EXPECT_FALSE(repeating.IsRunning());
  // With the factory gone, the timer completes each Start inside it.
  repeating.Start(10us, [&] { ++ticks; });
  EXPECT_FALSE(repeating.IsRunning());
  EXPECT_EQ(ticks, 0);
}

// On a shared timer, the destructor cannot count on the timer's teardown: it
// cancels its own pending tick and releases the callback itself, and leaves
// the other owner's starts alone.
TEST(RepeatingTimer, DestructionCancelsItsTickAndLeavesTheSharedTimersOtherStarts) {
  ManualTimerFactory factory;
  const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = token;
  int ticks = 0;
  int fired = 0;
  auto repeating = std::make_unique<RepeatingTimer>(timer, factory.CreateSteadyClock());
  repeating->Start(10us, [&ticks, token] { ++ticks; });
  token.reset();
  TimerId* other = timer->Start(30us, [&] { ++fired; }, {});
  factory.Advance(10us);
  repeating.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(factory.PendingCount(), 1u);
  EXPECT_TRUE(timer->IsPending(other));
  factory.Advance(20us);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(fired, 1);
}

TEST_F(RepeatingTimerOnManualTime, AnExceptionFromTheCallbackStopsIt) {
  repeating_->Start(10us, [] { throw std::runtime_error("tick"); });
  EXPECT_THROW(factory_.Advance(10us), std::runtime_error);
  EXPECT_FALSE(repeating_->IsRunning());
  EXPECT_EQ(factory_.PendingCount(), 0u);
  EXPECT_EQ(factory_.Advance(100us), 0u);
  // It may be started again.
  repeating_->Start(10us, Record());
  factory_.Advance(10us);
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{120}));
}

// Near the end of the clock's range: TimePoint::max() is a grid point, and
// the one after it never comes (no tick at once, no wrap to the far past).
class RepeatingTimerNearTheEnd : public RepeatingTimerOnManualTime {
 protected:
  RepeatingTimerNearTheEnd() : RepeatingTimerOnManualTime(TimePoint::max() - 25us) {}
};

TEST_F(RepeatingTimerNearTheEnd, TicksUpToTheEndOfTheRange) {
  repeating_->Start(5us, Record());
  for (int i = 0; i < 5; ++i) factory_.Advance(5us);  // due at max - 20 ... max
  EXPECT_EQ(ticks_.size(), 5u);
  EXPECT_EQ(ticks_.back(), TimePoint::max().time_since_epoch().count());
  EXPECT_TRUE(repeating_->IsRunning());
  EXPECT_EQ(factory_.PendingCount(), 0u);
}

TEST_F(RepeatingTimerNearTheEnd, AFirstTickPastTheEndNeverComes) {
  for (const Duration period : {Duration(26), Duration::max()}) {
    repeating_->Start(period, Record());
    EXPECT_TRUE(repeating_->IsRunning());
    EXPECT_EQ(factory_.PendingCount(), 0u);
  }
  repeating_->Start(7us, Record());  // due at max - 18, then max - 11, max - 4; max + 3 is past
  factory_.Advance(25us);
  factory_.RunUntilIdle();
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{TimePoint::max().time_since_epoch().count()}));
  EXPECT_EQ(factory_.PendingCount(), 0u);
}

// Destroyed on one thread while a tick runs on another, it waits for that
// tick: once the destructor returns, onTick is neither running nor to come.
// The test shares the timer, whose own teardown would otherwise do the
// waiting.
TEST(RepeatingTimer, DestructionWaitsForATickOnAnotherThread) {
  ManualTimerFactory factory;
  const std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  std::atomic<bool> entered{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> returned{false};
  auto repeating = std::make_unique<RepeatingTimer>(timer, factory.CreateSteadyClock());
  repeating->Start(1ms, [&] {
    entered = true;
    WaitFor(destroying);
    // Gives a destructor that does not wait the time to return.
    std::this_thread::sleep_for(20ms);
    returned = true;
  });
  std::thread advancing([&] { factory.Advance(1ms); });
  ASSERT_TRUE(WaitFor(entered));
  destroying = true;
  repeating.reset();
  EXPECT_TRUE(returned);
  advancing.join();
  EXPECT_EQ(factory.PendingCount(), 0u);
}

// Stop and Start from other threads while the ticks run: every tick sees a
// consistent timer, and Stop leaves nothing pending. Run under TSan.
TEST(RepeatingTimer, StartAndStopFromAnotherThreadWhileTicking) {
  ManualTimerFactory factory;
  RepeatingTimer repeating(factory.CreateDurationTimer(), factory.CreateSteadyClock());
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  repeating.Start(1us, [&] { ++ticks; });
  std::thread advancing([&] {
    while (!done) factory.Advance(1us);
  });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      repeating.Stop();
    } else {
      repeating.Start(Duration(1 + i % 3), [&] { ++ticks; });
    }
  }
  repeating.Stop();
  done = true;
  advancing.join();
  EXPECT_FALSE(repeating.IsRunning());
  EXPECT_EQ(factory.PendingCount(), 0u);
}

// On the timer service, with SteadyClock: a few ticks, each at or after its
// grid point, then Stop.
TEST(RepeatingTimer, TicksOnTheTimerService) {
  ThreadTimerFactory factory;
  const SteadyClock clock;
  std::mutex mutex;
  std::condition_variable ticked;
  std::vector<TimePoint> ticks;
  RepeatingTimer repeating(factory.CreateDurationTimer());
  const TimePoint start = clock.Now();
  repeating.Start(2ms, [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(clock.Now());
    ticked.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(ticked.wait_for(lock, 10s, [&] { return ticks.size() >= 3; }));
  }
  repeating.Stop();
  const std::lock_guard<std::mutex> lock(mutex);
  // Never before its grid point; each later than the one before, and each on
  // a grid point of its own (a late tick skips the missed ones).
  TimePoint previous = start;
  for (const TimePoint tick : ticks) {
    EXPECT_GT(tick, previous);
    EXPECT_GE(tick - start, 2ms);
    previous = tick;
  }
  EXPECT_GE(ticks[2] - start, 6ms);
}

}  // namespace
