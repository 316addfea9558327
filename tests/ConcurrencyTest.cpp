// Many threads on one object at once. Meant to run under ThreadSanitizer too:
// every thread starts at the same moment, and every result is counted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <time/Chronometer.h>
#include <time/ClockFactory.h>
#include <time/Factory.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/Timer.h>

#include "support/CapturingTimer.h"

namespace {
using Quorin::Time::Chronometer;
using Quorin::Time::ClockFactory;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;

// The counts expected below are exact, with no allowance for rounding: 2000 iterations divide
// evenly by 4, both for the loops that run a quarter of them and for the cycle of four finish
// reasons.
constexpr int kThreads = 8;
constexpr int kIterations = 2000;

// Runs body(threadIndex) on kThreads threads released together, and waits.
template <typename Body>
void RunTogether(Body body) {
  // The threads use these locals by reference, which holds because the function joins every thread
  // before it returns.
  std::mutex mutex;
  std::condition_variable released;
  int waiting = 0;
  bool go = false;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since t goes on changing while the threads start.
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The last thread to arrive opens the gate for the others. It then passes the wait itself
        // without blocking, because go is already true. The predicate also covers spurious
        // wakeups.
        if (++waiting == kThreads) {
          go = true;
          released.notify_all();
        }
        released.wait(lock, [&] { return go; });
      }
      // Runs after the inner block has released the mutex. Inside it, the bodies would run one
      // after another and nothing would overlap. All threads share the one body object, so
      // whatever it changes through captured references must be atomic.
      body(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(Concurrency, OneClockOfEachKindReadFromAllThreads) {
  const SystemClock system;
  const SteadyClock steady;
  const Chronometer chronometer;
  std::atomic<int> reads{0};
  std::atomic<int> faults{0};

  RunTogether([&](int t) {
    // The last readings are local to each thread, because order is only checked between one
    // thread's own calls.
    TimePoint lastSteady = steady.Now();
    Duration lastElapsed = chronometer.GetCurrentTimeStamp();
    for (int i = 0; i < kIterations; ++i) {
      const TimePoint nowSteady = steady.Now();
      const Duration elapsed = chronometer.GetCurrentTimeStamp();
      // Gives each thread its own range of values: thread 3 at i = 5 uses 6005, and the largest is
      // 7 * 2000 + 1999 = 15999. A result mixed up between threads would therefore not match.
      const std::int64_t seconds = t * kIterations + i;
      const bool ok =
          nowSteady >= lastSteady && elapsed >= lastElapsed && elapsed >= Duration::zero() &&
          system.ToTimeT(system.FromTimeT(seconds)) == seconds && system.ToTimeT(system.Now()) > 0;
      if (!ok) faults.fetch_add(1);
      lastSteady = nowSteady;
      lastElapsed = elapsed;
      reads.fetch_add(1);
    }
  });

  EXPECT_EQ(reads.load(), kThreads * kIterations);
  EXPECT_EQ(faults.load(), 0);
}

TEST(Concurrency, OneClockFactoryCreatesFromAllThreads) {
  ClockFactory factory;
  std::atomic<int> created{0};
  std::atomic<int> faults{0};

  RunTogether([&](int) {
    for (int i = 0; i < kIterations / 4; ++i) {
      const std::shared_ptr<ISteadyClock> steady = factory.CreateSteadyClock();
      const std::shared_ptr<ISystemClock> system = factory.CreateSystemClock();
      const std::shared_ptr<Quorin::Time::IChronometer> chronometer = factory.CreateChronometer();
      // A use count of 1 shows that the factory kept no reference and gave the object to no other
      // thread. The three checks per round add up to 8 * 500 * 3 = 12000.
      for (const bool ok : {steady && steady.use_count() == 1, system && system.use_count() == 1,
                            chronometer && chronometer.use_count() == 1}) {
        if (ok) {
          created.fetch_add(1);
        } else {
          faults.fetch_add(1);
        }
      }
      if (chronometer && chronometer->GetCurrentTimeStamp() < Duration::zero()) faults.fetch_add(1);
    }
  });

  EXPECT_EQ(created.load(), kThreads * (kIterations / 4) * 3);
  EXPECT_EQ(faults.load(), 0);
}

// A deadline timer that keeps the clock it was created with.
class ClockHoldingTimer : public Quorin::TestSupport::CapturingTimer {
 public:
  explicit ClockHoldingTimer(std::shared_ptr<IClock> clock) : clock_(std::move(clock)) {}
  // Returns a reference so that looking at the clock adds no owner. A returned copy would raise
  // the use count that the test expects to be 1.
  const std::shared_ptr<IClock>& Clock() const { return clock_; }

 private:
  std::shared_ptr<IClock> clock_;
};

// Thread-safe: its only state is an atomic count of the timers it created.
class CountingFactory : public Quorin::Time::Factory {
 public:
  // Needed only to make the class concrete; the test creates deadline timers alone.
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override { return nullptr; }
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    // The inherited steady and system creators end up in this override, which the final count
    // confirms. The counter is atomic because all threads share the factory.
    deadlineTimers_.fetch_add(1);
    return std::make_shared<ClockHoldingTimer>(clock);
  }
  int DeadlineTimersCreated() const { return deadlineTimers_.load(); }

 private:
  std::atomic<int> deadlineTimers_{0};
};

TEST(Concurrency, OneDerivedFactoryCreatesDeadlineTimersFromAllThreads) {
  CountingFactory factory;
  std::atomic<int> steadyTimers{0};
  std::atomic<int> systemTimers{0};
  std::atomic<int> faults{0};

  RunTogether([&](int) {
    for (int i = 0; i < kIterations / 4; ++i) {
      // The cast gives null for any other timer type, and the check below then counts a fault.
      const auto steady =
          std::dynamic_pointer_cast<ClockHoldingTimer>(factory.CreateSteadyDeadlineTimer());
      const auto system =
          std::dynamic_pointer_cast<ClockHoldingTimer>(factory.CreateSystemDeadlineTimer());
      // The timer holds the only remaining reference to its clock.
      if (steady && dynamic_cast<const SteadyClock*>(steady->Clock().get()) != nullptr &&
          steady->Clock().use_count() == 1) {
        steadyTimers.fetch_add(1);
      } else {
        faults.fetch_add(1);
      }
      if (system && dynamic_cast<const SystemClock*>(system->Clock().get()) != nullptr &&
          system->Clock().use_count() == 1) {
        systemTimers.fetch_add(1);
      } else {
        faults.fetch_add(1);
      }
    }
  });

  EXPECT_EQ(steadyTimers.load(), kThreads * (kIterations / 4));
  EXPECT_EQ(systemTimers.load(), kThreads * (kIterations / 4));
  // Two timers per round: 2 * 8 * 500 = 8000.
  EXPECT_EQ(factory.DeadlineTimersCreated(), 2 * kThreads * (kIterations / 4));
  EXPECT_EQ(faults.load(), 0);
}

TEST(Concurrency, OneCompletionCallbackInvokedFromAllThreads) {
  // Declared before the timer, so the counters outlive the callbacks that refer to them.
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  Quorin::TestSupport::CapturingTimer timer;
  timer.Start(
      TimePoint{}, [&first] { first.fetch_add(1); }, [&second] { second.fetch_add(1); });
  // Bound by reference, so all threads call the same function object and not copies of it.
  const std::function<void(ITimer::FinishReason)>& completion = timer.Completion();
  ASSERT_TRUE(completion);

  // Reasons cycle 0, 1, 2, -1: per thread, a quarter each.
  const ITimer::FinishReason reasons[] = {
      ITimer::FinishReason::FirstOutcome, ITimer::FinishReason::SecondOutcome,
      static_cast<ITimer::FinishReason>(2), static_cast<ITimer::FinishReason>(-1)};
  std::atomic<int> invocations{0};
  RunTogether([&](int t) {
    for (int i = 0; i < kIterations; ++i) {
      // Adding t shifts the cycle, so neighbouring threads start with different reasons: thread 3
      // begins with -1, thread 4 with 0.
      completion(reasons[(t + i) % 4]);
      invocations.fetch_add(1);
    }
  });

  EXPECT_EQ(invocations.load(), kThreads * kIterations);
  // Of 16000 calls, 4000 carry each named outcome. The other 8000 use the values 2 and -1, which
  // must run neither callback and so appear in invocations alone.
  EXPECT_EQ(first.load(), kThreads * kIterations / 4);
  EXPECT_EQ(second.load(), kThreads * kIterations / 4);
}

}  // namespace
