// ManualTimerFactory when timer destructors run at once on different threads,
// while their callbacks and another thread cancel starts of both timers and
// a third thread advances the clock. Bounded: a few hundred rounds.
#include <time/testing/ManualTimerFactory.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::ManualTimerFactory;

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

}  // namespace
