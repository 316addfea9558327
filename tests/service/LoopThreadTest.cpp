// LoopTimerFactory on its loop thread: Start, Cancel and IsPending take no
// lock, wait for nothing and, once warm, allocate nothing of the engine's
// own, for every kind of start (due soon, far out, on a polled clock); and a
// loop that makes more starts than a request ring holds before its first
// RunDue takes them in itself at once.
//
// This test's build compiles the engine with QUORIN_TIME_SERVICE_COUNTED
// (src/service/CountedSync.h), which counts every lock of the engine's
// mutexes and every wait per thread, and links the counting operator new
// (tests/support/AllocationCounter.h).
#include <gtest/gtest.h>

#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/service/LoopTimerFactory.h>
#include <time/testing/ManualClock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "ServiceEngine.h"
#include "Sync.h"

namespace {

using namespace std::chrono_literals;
using Quorin::TestSupport::AllocationHooksActive;
using Quorin::TestSupport::AllocationScope;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::LoopTimerFactory;
using Quorin::Time::Service::Detail::ServiceEngine;
using Quorin::Time::Service::Detail::SyncCounts;
using Quorin::Time::Service::Detail::ThreadSyncCounts;
using Reason = ITimer::FinishReason;

// What the calling thread did inside the calls measured.
struct Cost {
  std::uint64_t locks = 0;
  std::uint64_t waits = 0;
  std::size_t allocations = 0;
};

// Adds the calling thread's locks, waits and allocations made by `call`.
template <typename Call>
auto Measure(Cost& cost, Call call) {
  const SyncCounts before = ThreadSyncCounts();
  const AllocationScope scope;
  auto result = call();
  cost.allocations += scope.Allocations();
  cost.locks += ThreadSyncCounts().locks - before.locks;
  cost.waits += ThreadSyncCounts().waits - before.waits;
  return result;
}

// Completions by reason; the callback that counts them fits std::function's
// own buffer (one pointer), so making it allocates nothing.
struct Tally {
  std::size_t first = 0;
  std::size_t second = 0;
  ITimer::CompletionCallback Callback() {
    return [this](Reason reason) { ++(reason == Reason::FirstOutcome ? first : second); };
  }
};

// Starts per round of a churn.
constexpr int kPerRound = 8;

// One kind of start on the loop thread: its timer, and how to start it.
struct StartKind {
  const char* name;
  ITimer* timer;
  std::function<TimerId*(ITimer::CompletionCallback)> start;
};

// One factory's timers, one per kind of start.
struct Timers {
  explicit Timers(LoopTimerFactory& factory)
      : duration(factory.CreateDurationTimer()),
        steady(factory.CreateSteadyDeadlineTimer()),
        system(factory.CreateDeadlineTimer(std::make_shared<Quorin::Time::SystemClock>())),
        manualClock(std::make_shared<Quorin::Time::Testing::ManualSteadyClock>()),
        manual(factory.CreateDeadlineTimer(manualClock)) {}

  std::vector<StartKind> Kinds() {
    using Done = ITimer::CompletionCallback;
    return {
        {"due now", duration.get(),
         [this](Done done) {
           return duration->StartWithReason(Duration::zero(), std::move(done));
         }},
        {"due within 2 ms", duration.get(),
         [this](Done done) { return duration->StartWithReason(1500us, std::move(done)); }},
        {"due far out", duration.get(),
         [this](Done done) { return duration->StartWithReason(1h, std::move(done)); }},
        {"steady deadline due now", steady.get(),
         [this](Done done) {
           return steady->StartWithReason(Quorin::Time::SteadyClock().Now(), std::move(done));
         }},
        {"system clock (polled)", system.get(),
         [this](Done done) {
           return system->StartWithReason(Quorin::Time::SystemClock().Now() + 1h, std::move(done));
         }},
        {"manual clock (polled), due at once", manual.get(),
         [this](Done done) {
           return manual->StartWithReason(manualClock->Now(), std::move(done));
         }},
    };
  }

  std::shared_ptr<IDurationTimer> duration;
  std::shared_ptr<IDeadlineTimer> steady;
  std::shared_ptr<IDeadlineTimer> system;
  std::shared_ptr<Quorin::Time::Testing::ManualSteadyClock> manualClock;
  std::shared_ptr<IDeadlineTimer> manual;
};

// Makes the process's slab of nodes hold at least `nodes` free ones: a node
// is made, under the slab's own mutex, only when no free one is left, so a
// warm loop makes none.
void WarmSlab(std::size_t nodes) {
  LoopTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  for (std::size_t k = 0; k < nodes; ++k) timer->StartWithReason(1h, nullptr);
}

// Rounds until nothing is queued or due; starts far out stay pending.
void RunUntilIdle(LoopTimerFactory& factory) {
  for (int i = 0; i < 1000 && factory.TimeUntilDue() == std::chrono::nanoseconds::zero(); ++i) {
    factory.RunDue();
  }
}

// Churns one kind of start on the loop thread between rounds: a few starts,
// IsPending on each, Cancel on every other one, then rounds until idle.
// Returns what the Start, IsPending and Cancel calls cost after `warm` rounds
// of the same churn.
Cost Churn(LoopTimerFactory& factory, const StartKind& kind, Tally& tally, int warm, int rounds) {
  Cost cost;
  for (int round = 0; round < warm + rounds; ++round) {
    Cost scratch;
    Cost& into = round < warm ? scratch : cost;
    for (int k = 0; k < kPerRound; ++k) {
      ITimer::CompletionCallback done = tally.Callback();  // made outside the count
      TimerId* const id = Measure(into, [&] { return kind.start(std::move(done)); });
      EXPECT_NE(id, nullptr);
      EXPECT_TRUE(Measure(into, [&] { return kind.timer->IsPending(id); }));
      if (k % 2 == 1) {
        EXPECT_TRUE(Measure(into, [&] { return kind.timer->Cancel(id); }));
      }
    }
    RunUntilIdle(factory);
  }
  return cost;
}

TEST(LoopThreadTest, StartCancelAndIsPendingTakeNoLockAndAllocateNothingOnceWarm) {
  constexpr int kWarm = 4;
  constexpr int kRounds = 16;
  constexpr std::size_t kKinds = 6;
  WarmSlab(std::size_t{kPerRound} * (kWarm + kRounds) * kKinds);
  // The starts far out complete as their timers go, after the loop below.
  std::vector<Tally> tallies(kKinds);
  LoopTimerFactory factory;  // this thread is its loop thread from here on
  Timers timers(factory);
  const std::vector<StartKind> kinds = timers.Kinds();
  ASSERT_EQ(kinds.size(), kKinds);
  for (std::size_t i = 0; i < kKinds; ++i) {
    const StartKind& kind = kinds[i];
    SCOPED_TRACE(kind.name);
    Tally& tally = tallies[i];
    const Cost cost = Churn(factory, kind, tally, kWarm, kRounds);
    EXPECT_EQ(cost.locks, 0U) << "a lock taken on the loop thread";
    EXPECT_EQ(cost.waits, 0U) << "a wait on the loop thread";
    if (AllocationHooksActive()) {
      EXPECT_EQ(cost.allocations, 0U) << "an allocation per start once warm";
    }
    EXPECT_EQ(tally.second, std::size_t{4} * (kWarm + kRounds)) << "every other start cancelled";
  }
}

// A loop whose first handler makes more starts (then cancels) than a request
// ring holds, before its first RunDue: the thread that made the factory is
// its loop thread, so it waits for no intake and takes the requests in
// itself, under the mutex once per ring's worth; start and Cancel order are
// kept.
TEST(LoopThreadTest, MoreStartsThanARingHoldsBeforeTheFirstRunDueWaitForNothing) {
  constexpr std::size_t kStarts = ServiceEngine::kBacklogBound + 1708;  // 9,900
  constexpr std::uint64_t kLocksPerRing =
      2 * ServiceEngine::kBacklogBound / ServiceEngine::kStepBudget + 1;
  std::vector<std::size_t> order;
  order.reserve(kStarts);
  WarmSlab(kStarts);
  {
    LoopTimerFactory factory;
    const auto timer = factory.CreateDurationTimer();
    std::vector<TimerId*> ids(kStarts);
    Cost starts;
    for (std::size_t k = 0; k < kStarts; ++k) {
      ITimer::CompletionCallback done = [&order, k](Reason reason) {
        EXPECT_EQ(reason, Reason::SecondOutcome);
        order.push_back(k);
      };
      ids[k] = Measure(starts, [&] { return timer->StartWithReason(1h, std::move(done)); });
    }
    EXPECT_EQ(starts.waits, 0U) << "the loop thread waited for its own intake";
    EXPECT_GE(starts.locks, 1U) << "over the bound, the loop thread takes requests in itself";
    EXPECT_LE(starts.locks, kLocksPerRing);
    Cost cancels;
    for (std::size_t k = kStarts; k-- > 0;) {
      EXPECT_TRUE(Measure(cancels, [&] { return timer->Cancel(ids[k]); }));
    }
    EXPECT_EQ(cancels.waits, 0U);
    EXPECT_LE(cancels.locks, kLocksPerRing);
    RunUntilIdle(factory);
  }
  ASSERT_EQ(order.size(), kStarts);
  for (std::size_t i = 0; i < kStarts; ++i) {
    ASSERT_EQ(order[i], kStarts - 1 - i) << "SecondOutcomes out of Cancel order";
  }
}

}  // namespace
