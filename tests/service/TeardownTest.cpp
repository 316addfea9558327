// Teardown on its own, on engine parts of the test's (EngineParts.h): the
// order in which a timer's destructor and the factory's drain complete what
// is left, against a model, with requests of every kind still queued; and a
// timer's destructor waiting, on another thread, for that timer's callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "EngineParts.h"
#include "ServiceTestSupport.h"
#include "Teardown.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail::Testing {
namespace {

constexpr std::int64_t kHourNs = std::int64_t{3600} * 1'000'000'000;

// Teardown on the test's parts; the round's running slot and RunDue's flag
// are the test's to set.
struct TeardownParts {
  EngineParts parts_;
  CallbackRunner::Running roundRunning_;
  bool delivering_ = false;
  WorkerWake wake_{[] {}};
  Teardown teardown_{
      Teardown::Parts{parts_.slab, parts_.mutex, parts_.intake, parts_.cancelled, parts_.sequence,
                      parts_.removal, parts_.callbacks, wake_, parts_.stopping, roundRunning_,
                      delivering_, parts_.driverThread},
      true};
};

// Against a model: timers registered in a random order, starts made under
// the mutex or queued (some never taken in before the teardown), Cancels in
// a random order (some of their requests taken in, some still queued, some
// made while the start's own request is queued). One timer is destroyed
// first: its cancelled starts complete in Cancel order, then its pending
// ones in start order. The drain then does the same across every other
// timer: all cancelled starts in Cancel order first, then every pending one
// in start order.
TEST(TeardownTest, CompletesCancelledStartsInCancelOrderThenPendingOnesInStartOrder) {
  std::mt19937 random(1226);
  for (int seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    auto parts = std::make_unique<TeardownParts>();
    const int timers = 1 + static_cast<int>(random() % 5);
    std::vector<std::unique_ptr<TimerCore>> owners;
    for (int t = 0; t < timers; ++t) {
      owners.push_back(std::make_unique<TimerCore>(nullptr));
      parts->teardown_.Register(*owners.back());
    }
    std::vector<int> completed;
    struct Start {
      int timer;
      std::uint32_t index;
    };
    std::vector<Start> starts;
    const int count = 1 + static_cast<int>(random() % 60);
    for (int tag = 0; tag < count; ++tag) {
      const int timer = static_cast<int>(random() % static_cast<unsigned>(timers));
      auto record = [&completed, tag](ITimer::FinishReason reason) {
        EXPECT_EQ(reason, ITimer::FinishReason::SecondOutcome);
        completed.push_back(tag);
      };
      const std::int64_t far = WorkerWake::Now() + kHourNs;
      const std::uint32_t index = random() % 2 == 0
                                      ? parts->parts_.MakeStart(*owners[timer], far, record)
                                      : parts->parts_.QueueStart(*owners[timer], far, record);
      starts.push_back({timer, index});
    }
    std::vector<int> cancelOrder(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cancelOrder[i] = i;
    std::shuffle(cancelOrder.begin(), cancelOrder.end(), random);
    cancelOrder.resize(random() % (cancelOrder.size() + 1));
    for (const int tag : cancelOrder) {
      EXPECT_TRUE(parts->parts_.Cancel(*owners[starts[tag].timer], starts[tag].index));
      if (random() % 3 == 0) {
        EngineParts::Lock lock(parts->parts_.mutex);
        parts->parts_.intake.TakeIn(lock, random() % 8);
      }
    }
    // The model: what a timer's teardown completes, in order.
    const auto expect = [&](auto belongs) {
      std::vector<int> order;
      for (const int tag : cancelOrder) {
        if (belongs(starts[tag].timer)) order.push_back(tag);
      }
      for (int tag = 0; tag < count; ++tag) {
        if (belongs(starts[tag].timer) &&
            std::find(cancelOrder.begin(), cancelOrder.end(), tag) == cancelOrder.end()) {
          order.push_back(tag);
        }
      }
      return order;
    };
    const int destroyed = static_cast<int>(random() % static_cast<unsigned>(timers));
    parts->teardown_.Retire(*owners[destroyed]);
    EXPECT_EQ(completed, expect([&](int timer) { return timer == destroyed; }));
    completed.clear();
    parts->teardown_.Stop();
    parts->teardown_.Drain();
    EXPECT_EQ(completed, expect([&](int timer) { return timer != destroyed; }));
    for (int t = 0; t < timers; ++t) {
      if (t != destroyed) parts->teardown_.Retire(*owners[t]);
    }
    EXPECT_FALSE(parts->parts_.intake.CancelsOwed());
    EXPECT_TRUE(parts->parts_.cancelled.Empty());
  }
}

// A timer's destructor waits while a callback of that timer runs on another
// thread (the round's, or the drain's), and completes the rest after it; it
// does not wait for a callback on its own thread (a callback that destroys
// its own timer). The destructor is seen waiting without a sleep: a start
// request queued while the callback runs is taken in by the destructor
// before it looks for the callback, and once the test holds the mutex after
// that intake, the destructor is waiting and has taken nothing.
TEST(TeardownTest, ATimersDestructorWaitsForItsCallbackOnAnotherThreadOnly) {
  enum class Where { kRoundElsewhere, kDrainElsewhere, kRoundOnTheDestroyingThread };
  for (const Where where :
       {Where::kRoundElsewhere, Where::kDrainElsewhere, Where::kRoundOnTheDestroyingThread}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto fixture = std::make_unique<TeardownParts>();
    EngineParts& parts = fixture->parts_;
    TimerCore owner{nullptr};
    fixture->teardown_.Register(owner);
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> completions{0};
    const std::int64_t far = WorkerWake::Now() + kHourNs;
    std::thread drainer;
    if (where == Where::kDrainElsewhere) {
      // The drain's callback of this timer, held open on the drain's thread.
      parts.MakeStart(owner, far, [&](ITimer::FinishReason) {
        entered = true;
        while (!open.load()) std::this_thread::yield();
        ++completions;
      });
      fixture->teardown_.Stop();
      drainer = std::thread([&] { fixture->teardown_.Drain(); });
      ASSERT_TRUE(TestSupport::AwaitFlag(entered));
    }
    parts.MakeStart(owner, far, [&](ITimer::FinishReason) { ++completions; });
    parts.QueueStart(owner, far, [&](ITimer::FinishReason) { ++completions; });
    std::atomic<bool> retired{false};
    std::thread destroyer([&] {
      if (where != Where::kDrainElsewhere) {
        const EngineParts::Lock lock(parts.mutex);
        fixture->roundRunning_.owner = &owner;
        fixture->roundRunning_.thread = where == Where::kRoundElsewhere
                                            ? std::thread::id()  // no thread's id: elsewhere
                                            : std::this_thread::get_id();
      }
      fixture->teardown_.Retire(owner);
      retired = true;
    });
    if (where == Where::kRoundOnTheDestroyingThread) {
      destroyer.join();
      EXPECT_EQ(completions.load(), 2);
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + TestSupport::kPatience;
    while (parts.intake.AnyQueued() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    {
      const EngineParts::Lock lock(parts.mutex);
      ASSERT_FALSE(parts.intake.AnyQueued());
      EXPECT_FALSE(retired.load());
      std::size_t pending = 0;
      for (std::uint32_t i = owner.pending.head; i != kNoNode; i = parts.slab.At(i).ownerNext) {
        ++pending;
      }
      EXPECT_EQ(pending, 2U) << "taken while the callback ran";
      if (where == Where::kRoundElsewhere) {
        fixture->roundRunning_.owner = nullptr;
        parts.callbacks.NotifyIdle();
      }
    }
    open = true;
    destroyer.join();
    if (drainer.joinable()) drainer.join();
    EXPECT_EQ(completions.load(), where == Where::kDrainElsewhere ? 3 : 2);
  }
}

}  // namespace
}  // namespace Quorin::Time::Service::Detail::Testing
