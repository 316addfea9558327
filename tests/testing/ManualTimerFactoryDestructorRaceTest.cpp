// ManualTimerFactory when timer destructors run at once on different threads,
// while their callbacks and another thread cancel starts of both timers and
// a third thread advances the clock. Bounded: a few hundred rounds.
#include <time/testing/ManualTimerFactory.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestScale.h"
#include "TimerIds.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualTimerFactory;
using Quorin::Time::Testing::Detail::SetNextTimerIdForTesting;

constexpr int kTimers = 2;
constexpr int kStarts = 16;  // per timer
// Fewer under valgrind, which runs one thread at a time and much slower.
int Rounds() {
  return RUNNING_ON_VALGRIND ? 40 : 400;
}

struct Round {
  ManualTimerFactory factory;
  std::vector<std::shared_ptr<IDurationTimer>> timers;
  std::vector<TimerId*> ids = std::vector<TimerId*>(kTimers * kStarts);
  std::vector<std::atomic<int>> counts = std::vector<std::atomic<int>>(kTimers * kStarts);
  std::atomic<int> ready{0};
  std::atomic<int> followUps{0};     // started by callbacks on their own timer
  std::atomic<int> followUpsRan{0};  // of those, completions

  explicit Round(unsigned seed) {
    for (int t = 0; t < kTimers; ++t) timers.push_back(factory.CreateDurationTimer());
    std::mt19937 random(seed);
    for (int i = 0; i < kTimers * kStarts; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      const int other = (i + kStarts + static_cast<int>(random() % kStarts)) % (kTimers * kStarts);
      const int sibling = (i / kStarts) * kStarts + static_cast<int>(random() % kStarts);
      // Each completion cancels a start of the other timer and a sibling
      // (claimed by a destructor on another thread, or by this one) and
      // starts once more on its own timer, which is alive while it runs.
      IDurationTimer* const own = timers[slot / kStarts].get();
      ids[slot] = own->StartWithReason(
          Duration(static_cast<std::int64_t>(random() % 3000)),
          [this, slot, other, sibling, own](ITimer::FinishReason) {
            counts[slot].fetch_add(1);
            factory.Cancel(ids[static_cast<std::size_t>(other)]);
            factory.Cancel(ids[static_cast<std::size_t>(sibling)]);
            followUps.fetch_add(1);
            own->StartWithReason(Duration(100),
                                 [this](ITimer::FinishReason) { followUpsRan.fetch_add(1); });
          });
    }
    // Some are cancelled before the teardown.
    for (int i = 0; i < kTimers * kStarts; i += 5) factory.Cancel(ids[static_cast<std::size_t>(i)]);
  }

  void Arrive() {
    ready.fetch_add(1);
    while (ready.load() < kTimers + 1) std::this_thread::yield();
  }
};

TEST(ManualTimerFactoryDestructorRace, TimersDestroyedAtOnceOnTwoThreadsCompleteEachStartOnce) {
  for (int round = 0; round < Rounds(); ++round) {
    auto state = std::make_unique<Round>(static_cast<unsigned>(round));
    Round& r = *state;
    std::vector<std::thread> threads;
    for (int t = 0; t < kTimers; ++t) {
      // Each thread holds the only reference to its timer.
      threads.emplace_back(
          [&r, timer = std::move(r.timers[static_cast<std::size_t>(t)])]() mutable {
            r.Arrive();
            timer.reset();
          });
    }
    r.timers.clear();
    threads.emplace_back([&r, round] {
      std::mt19937 random(static_cast<unsigned>(round) + 1000U);
      r.Arrive();
      for (int i = 0; i < kStarts; ++i) {
        r.factory.Cancel(r.ids[random() % r.ids.size()]);
        r.factory.Advance(100us);
      }
    });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < r.counts.size(); ++i) {
      ASSERT_EQ(r.counts[i].load(), 1) << "start " << i << " of round " << round;
    }
    ASSERT_EQ(r.followUpsRan.load(), r.followUps.load()) << "round " << round;
    ASSERT_EQ(r.factory.PendingCount(), 0U) << "round " << round;
  }
}

// The last references to a shared timer are held by the callbacks of two
// timers destroyed at once on two threads: the shared timer's destructor
// runs inside one of their teardowns, while the other and an advancing
// thread complete and cancel its starts.
TEST(ManualTimerFactoryDestructorRace, SharedTimerDestroyedInsideEitherTeardownCompletesOnce) {
  const int kSharedRounds = Rounds() / 4;
  for (int round = 0; round < kSharedRounds; ++round) {
    ManualTimerFactory factory;
    constexpr int kShared = 8;
    std::vector<TimerId*> sharedIds(kShared);
    std::vector<std::atomic<int>> sharedCounts(kShared);
    std::vector<std::atomic<int>> counts(kTimers * kStarts);
    std::atomic<int> ready{0};
    {
      auto shared = factory.CreateDurationTimer();
      for (int i = 0; i < kShared; ++i) {
        sharedIds[static_cast<std::size_t>(i)] =
            shared->StartWithReason(Duration(i * 200), [&, i](ITimer::FinishReason) {
              sharedCounts[static_cast<std::size_t>(i)].fetch_add(1);
              factory.Cancel(sharedIds[static_cast<std::size_t>((i + 1) % kShared)]);
            });
      }
      std::vector<std::shared_ptr<IDurationTimer>> timers;
      for (int t = 0; t < kTimers; ++t) timers.push_back(factory.CreateDurationTimer());
      for (int i = 0; i < kTimers * kStarts; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        timers[slot / kStarts]->StartWithReason(
            Duration(i * 50),
            [&counts, &factory, &sharedIds, slot, keep = shared](ITimer::FinishReason) {
              counts[slot].fetch_add(1);
              factory.Cancel(sharedIds[slot % kShared]);
            });
      }
      shared.reset();
      std::vector<std::thread> threads;
      for (auto& timer : timers) {
        threads.emplace_back([&ready, owned = std::move(timer)]() mutable {
          ready.fetch_add(1);
          while (ready.load() < kTimers + 1) std::this_thread::yield();
          owned.reset();
        });
      }
      timers.clear();
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kTimers + 1) std::this_thread::yield();
        for (int i = 0; i < kStarts; ++i) factory.Advance(100us);
      });
      for (auto& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ASSERT_EQ(counts[i].load(), 1) << "start " << i << " of round " << round;
    }
    for (std::size_t i = 0; i < sharedCounts.size(); ++i) {
      ASSERT_EQ(sharedCounts[i].load(), 1) << "shared start " << i << " of round " << round;
    }
  }
}

// The factory and its timers destroyed at once, each on a thread of its own;
// the callbacks cancel siblings and start again on their own timer.
TEST(ManualTimerFactoryDestructorRace, FactoryAndTimersDestroyedAtOnceCompleteEachStartOnce) {
  for (int round = 0; round < Rounds(); ++round) {
    auto factory = std::make_unique<ManualTimerFactory>();
    std::vector<std::shared_ptr<IDurationTimer>> timers;
    for (int t = 0; t < kTimers; ++t) timers.push_back(factory->CreateDurationTimer());
    std::vector<TimerId*> ids(kTimers * kStarts);
    std::vector<std::atomic<int>> counts(kTimers * kStarts);
    std::atomic<int> followUps{0};
    std::atomic<int> followUpsRan{0};
    std::mt19937 random(static_cast<unsigned>(round));
    for (int i = 0; i < kTimers * kStarts; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      const auto sibling = (slot / kStarts) * kStarts + random() % kStarts;
      IDurationTimer* const own = timers[slot / kStarts].get();
      ids[slot] = own->StartWithReason(Duration(static_cast<std::int64_t>(random() % 3000)),
                                       [&, slot, sibling, own](ITimer::FinishReason) {
                                         counts[slot].fetch_add(1);
                                         own->Cancel(ids[sibling]);
                                         followUps.fetch_add(1);
                                         own->StartWithReason(
                                             Duration(100), [&followUpsRan](ITimer::FinishReason) {
                                               followUpsRan.fetch_add(1);
                                             });
                                       });
    }
    for (int i = 0; i < kTimers * kStarts; i += 5) {
      timers[static_cast<std::size_t>(i / kStarts)]->Cancel(ids[static_cast<std::size_t>(i)]);
    }
    std::atomic<int> ready{0};
    const auto arrive = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < kTimers + 1) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (auto& timer : timers) {
      threads.emplace_back([&arrive, owned = std::move(timer)]() mutable {
        arrive();
        owned.reset();
      });
    }
    timers.clear();
    threads.emplace_back([&arrive, &factory] {
      arrive();
      factory->Advance(1ms);
      factory.reset();
    });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ASSERT_EQ(counts[i].load(), 1) << "start " << i << " of round " << round;
    }
    ASSERT_EQ(followUpsRan.load(), followUps.load()) << "round " << round;
  }
}

// The factory's teardown runs a callback that destroys its own timer: that
// destructor completes the timer's other starts, which the factory's
// teardown had taken, before it returns, so none of them runs after the
// timer is gone (a sibling cancelled by the callback first included).
TEST(ManualTimerFactoryDestructorRace,
     TimerDestroyedInItsCallbackDuringFactoryTeardownLeavesNoneBehind) {
  for (const bool cancelSibling : {false, true}) {
    auto factory = std::make_unique<ManualTimerFactory>();
    auto holder = std::make_shared<std::shared_ptr<IDurationTimer>>(factory->CreateDurationTimer());
    IDurationTimer* const raw = holder->get();
    bool gone = false;
    int later = 0;  // completions after the timer's destructor returned
    std::vector<int> counts(3);
    TimerId* sibling = nullptr;
    raw->StartWithReason(Duration(10), [&, holder](ITimer::FinishReason) {
      ++counts[0];
      if (cancelSibling) raw->Cancel(sibling);
      holder->reset();
      gone = true;
    });
    sibling = raw->StartWithReason(Duration(20), [&](ITimer::FinishReason) {
      ++counts[1];
      if (gone) ++later;
    });
    TimerId* const cancelled = raw->StartWithReason(Duration(30), [&](ITimer::FinishReason) {
      ++counts[2];
      if (gone) ++later;
    });
    raw->Cancel(cancelled);
    holder.reset();  // the first start's callback holds the last reference
    factory.reset();
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1})) << "cancelSibling " << cancelSibling;
    EXPECT_EQ(later, 0) << "cancelSibling " << cancelSibling;
  }
}

// The other way round: a timer's teardown runs a callback that destroys the
// factory. The factory's destructor completes the timer's other starts,
// which that teardown had taken, before it returns, so none of them runs
// after the factory is gone (a sibling cancelled by the callback first
// included); the factory's other timers complete there too.
TEST(ManualTimerFactoryDestructorRace, FactoryDestroyedInATimersTeardownLeavesNoneBehind) {
  for (const bool cancelSibling : {false, true}) {
    auto factory = std::make_unique<ManualTimerFactory>();
    auto timer = factory->CreateDurationTimer();
    const auto other = factory->CreateDurationTimer();
    IDurationTimer* const raw = timer.get();
    bool gone = false;
    int later = 0;  // completions after the factory's destructor returned
    std::vector<int> counts(4);
    TimerId* sibling = nullptr;
    raw->StartWithReason(Duration(10), [&](ITimer::FinishReason) {
      ++counts[0];
      if (cancelSibling) raw->Cancel(sibling);
      factory.reset();
      gone = true;
    });
    sibling = raw->StartWithReason(Duration(20), [&](ITimer::FinishReason) {
      ++counts[1];
      if (gone) ++later;
    });
    TimerId* const cancelled = raw->StartWithReason(Duration(30), [&](ITimer::FinishReason) {
      ++counts[2];
      if (gone) ++later;
    });
    raw->Cancel(cancelled);
    other->StartWithReason(Duration(5), [&](ITimer::FinishReason) {
      ++counts[3];
      if (gone) ++later;
    });
    timer.reset();
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1})) << "cancelSibling " << cancelSibling;
    EXPECT_EQ(later, 0) << "cancelSibling " << cancelSibling;
  }
}

// A teardown names the starts it claimed by id, and each start gives its id
// back as its callback begins. A start cancelled since the claim completes
// out of start order, while its id is still in the part of the claim not yet
// walked; a callback's new start on another timer that draws that id again
// must be passed over there, not taken. Two cases: the other timer is alive
// (its start waits in its queue), or it is being destroyed on a second thread
// (its teardown has claimed that start and is paused in a callback until the
// first teardown has returned). Either way the new start completes as its
// own timer says: on Advance, or on the thread that destroys that timer.
TEST(ManualTimerFactoryDestructorRace, TeardownPassesOverItsIdDrawnAgainByAnotherTimer) {
  for (const bool otherTornDown : {false, true}) {
    SCOPED_TRACE(otherTornDown ? "other timer destroyed meanwhile" : "other timer alive");
    ManualTimerFactory factory;
    // Live ids recorded from here on, so that a released one is drawn again.
    SetNextTimerIdForTesting(1);
    auto timer = factory.CreateDurationTimer();
    auto other = factory.CreateDurationTimer();
    IDurationTimer* const raw = timer.get();
    std::promise<void> otherClaimed;
    std::promise<void> timerGone;
    std::shared_future<void> timerGoneFuture = timerGone.get_future().share();
    std::thread destroyer;
    std::thread::id destroyerId;
    if (otherTornDown) {
      // Runs first in the other teardown, which has claimed the new start by
      // then; holds it until the first teardown has returned.
      other->StartWithReason(Duration(1000), [&](ITimer::FinishReason) {
        otherClaimed.set_value();
        EXPECT_EQ(timerGoneFuture.wait_for(10s), std::future_status::ready);
      });
    }

    TimerId* second = nullptr;
    TimerId* reused = nullptr;
    int reusedRuns = 0;
    ITimer::FinishReason reusedReason{};
    std::thread::id reusedThread;
    std::atomic<bool> inFirstTeardown{false};
    raw->StartWithReason(Duration(1000), [&](ITimer::FinishReason) { raw->Cancel(second); });
    second = raw->StartWithReason(Duration(1000), [&](ITimer::FinishReason) {
      // Its id was given back as this callback began: draw it again.
      SetNextTimerIdForTesting(
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(second)) >> 1U);
      reused = other->StartWithReason(Duration(1000), [&](ITimer::FinishReason reason) {
        if (inFirstTeardown.load()) {
          ADD_FAILURE() << "completed by the first timer's teardown";
          // That teardown's records are wrong from here on: keep the verdict
          // in the log whatever follows.
          std::fflush(stdout);
        }
        ++reusedRuns;
        reusedReason = reason;
        reusedThread = std::this_thread::get_id();
      });
      if (otherTornDown) {
        destroyer = std::thread([&destroyerId, owned = std::move(other)]() mutable {
          destroyerId = std::this_thread::get_id();
          owned.reset();
        });
        EXPECT_EQ(otherClaimed.get_future().wait_for(10s), std::future_status::ready);
      }
    });
    inFirstTeardown.store(true);
    timer.reset();
    inFirstTeardown.store(false);
    timerGone.set_value();
    if (destroyer.joinable()) destroyer.join();

    ASSERT_EQ(reused, second) << "the scenario needs the id drawn again";
    if (otherTornDown) {
      EXPECT_EQ(reusedRuns, 1);
      EXPECT_EQ(reusedReason, ITimer::FinishReason::SecondOutcome);
      EXPECT_EQ(reusedThread, destroyerId);
    } else {
      EXPECT_EQ(reusedRuns, 0);
      EXPECT_TRUE(other->IsPending(reused));
      EXPECT_EQ(factory.Advance(1ms), 1U);
      EXPECT_EQ(reusedRuns, 1);
      EXPECT_EQ(reusedReason, ITimer::FinishReason::FirstOutcome);
    }
    EXPECT_EQ(factory.PendingCount(), 0U);
  }
}

// Every teardown path at once, with ids drawn again as soon as they are
// given back: two timers destroyed on two threads while a third advances and
// (every other round) destroys the factory; two more timers whose last
// references sit in callbacks, so that they are destroyed inside those
// teardowns; callbacks cancel siblings and other timers' starts, start again
// on their own timer, and move the id counter back so that the next start
// draws the lowest free id. Each start completes once, and none after its
// timer's destructor has returned.
TEST(ManualTimerFactoryDestructorRace, TeardownsWhileIdsAreDrawnAgainCompleteEachStartOnce) {
  constexpr int kTimerCount = 4;
  constexpr int kPerTimer = 12;
  constexpr int kAll = kTimerCount * kPerTimer;
  const int rounds = RUNNING_ON_VALGRIND ? 20 : 200;
  for (int round = 0; round < rounds; ++round) {
    std::mt19937 random(static_cast<unsigned>(round));
    const bool factoryDies = round % 2 == 1;
    SetNextTimerIdForTesting(1);
    auto factory = std::make_unique<ManualTimerFactory>();
    std::vector<std::shared_ptr<IDurationTimer>> timers;
    std::vector<IDurationTimer*> raw;
    for (int t = 0; t < kTimerCount; ++t) {
      timers.push_back(factory->CreateDurationTimer());
      raw.push_back(timers.back().get());
    }
    std::vector<std::atomic<bool>> gone(kTimerCount);
    std::vector<TimerId*> ids(kAll);
    std::vector<std::atomic<int>> counts(kAll);
    std::atomic<int> followUps{0};
    std::atomic<int> followUpsRan{0};
    std::atomic<int> late{0};
    for (int i = 0; i < kAll; ++i) {
      const int t = i / kPerTimer;
      const auto slot = static_cast<std::size_t>(i);
      const auto sibling = static_cast<std::size_t>(t * kPerTimer) + random() % kPerTimer;
      const auto other = static_cast<std::size_t>(random() % kAll);
      const bool again = random() % 2 == 0;
      const bool drawLow = random() % 3 == 0;
      // Timer 2 lives while callbacks of timers 0 and 1 hold it, timer 3
      // while those of timer 2 do.
      auto keep = std::make_shared<std::shared_ptr<IDurationTimer>>(t < 2    ? timers[2]
                                                                    : t == 2 ? timers[3]
                                                                             : nullptr);
      IDurationTimer* const own = raw[static_cast<std::size_t>(t)];
      ids[slot] = own->StartWithReason(
          Duration(static_cast<std::int64_t>(random() % 3000)),
          [&, slot, t, sibling, other, again, drawLow, own, keep](ITimer::FinishReason) {
            counts[slot].fetch_add(1);
            if (gone[static_cast<std::size_t>(t)].load()) late.fetch_add(1);
            own->Cancel(ids[sibling]);
            if (!factoryDies) factory->Cancel(ids[other]);
            if (drawLow) SetNextTimerIdForTesting(1);
            if (again) {
              followUps.fetch_add(1);
              own->StartWithReason(Duration(50), [&followUpsRan](ITimer::FinishReason) {
                followUpsRan.fetch_add(1);
              });
            }
            keep->reset();  // may destroy timer 2 or 3 here
          });
    }
    timers[2].reset();
    timers[3].reset();
    for (int i = 0; i < kAll; i += 4) factory->Cancel(ids[static_cast<std::size_t>(i)]);
    std::atomic<int> ready{0};
    const auto arrive = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 2; ++t) {
      threads.emplace_back([&arrive, &gone, t, owned = std::move(timers[t])]() mutable {
        arrive();
        owned.reset();
        gone[t].store(true);
      });
    }
    threads.emplace_back([&] {
      arrive();
      for (int step = 0; step < 6; ++step) factory->Advance(300us);
      if (factoryDies) factory.reset();
    });
    for (auto& thread : threads) thread.join();
    factory.reset();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ASSERT_EQ(counts[i].load(), 1) << "start " << i << " of round " << round;
    }
    ASSERT_EQ(followUpsRan.load(), followUps.load()) << "round " << round;
    ASSERT_EQ(late.load(), 0) << "round " << round;
  }
}

}  // namespace
