// ThreadTimerFactory where its threads meet: teardown racing Cancel from
// other threads, two factories reusing each other's records, a start due
// soon behind a backlog of queued ones. Each loop is bounded (a few hundred
// rounds) and its threads race the teardown it checks.
#include <time/SteadyClock.h>
#include <time/service/ThreadTimerFactory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestScale.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Service::ThreadTimerFactory;
using Reason = ITimer::FinishReason;

constexpr auto kPatience = 10s;  // only ever reached when something is broken

TimePoint SteadyNow() {
  return SteadyClock().Now();
}

// Spins (yielding) until `done` holds or the patience runs out.
template <typename Done>
bool SpinUntil(Done done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Set on a thread while it is inside Cancel.
thread_local bool insideCancel = false;

// One round of teardown racing Cancel: `kTimers` timers with `kStarts` far
// starts each; `kCancellers` threads cancel them in an order of their own
// once the factory's drain has begun (its first callback ran), while this
// thread destroys the factory; the timers outlive it.
struct TeardownRound {
  static constexpr int kTimers = 2;
  static constexpr int kStarts = 64;
  static constexpr int kCancellers = 3;

  struct Outcome {
    int wrongCount = 0;        // starts that did not complete exactly once
    int insideCancel = 0;      // completions that ran inside a Cancel
    int cancelsWon = 0;        // Cancel calls that returned true
    int cancelledOutcome = 0;  // completions with SecondOutcome
  };

  static Outcome Run(unsigned seed) {
    auto factory = std::make_unique<ThreadTimerFactory>();
    std::vector<std::shared_ptr<IDurationTimer>> timers;
    for (int t = 0; t < kTimers; ++t) timers.push_back(factory->CreateDurationTimer());
    const int total = kTimers * kStarts;
    std::vector<std::atomic<int>> counts(static_cast<std::size_t>(total));
    std::atomic<int> inside{0};
    std::atomic<int> second{0};
    std::atomic<bool> begun{false};
    std::vector<TimerId*> ids(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
      ids[static_cast<std::size_t>(i)] =
          timers[static_cast<std::size_t>(i % kTimers)]->StartWithReason(1h, [&, i](Reason reason) {
            counts[static_cast<std::size_t>(i)].fetch_add(1);
            if (insideCancel) inside.fetch_add(1);
            if (reason == Reason::SecondOutcome) second.fetch_add(1);
            begun.store(true);
          });
    }
    std::atomic<int> won{0};
    std::vector<std::thread> cancellers;
    for (int c = 0; c < kCancellers; ++c) {
      cancellers.emplace_back([&, c] {
        std::vector<int> order(static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i) order[static_cast<std::size_t>(i)] = i;
        if (c == 1) std::reverse(order.begin(), order.end());
        if (c >= 2) std::shuffle(order.begin(), order.end(), std::mt19937(seed + c));
        if (!SpinUntil([&] { return begun.load(); })) return;
        for (const int i : order) {
          const auto slot = static_cast<std::size_t>(i);
          insideCancel = true;
          const bool cancelled = timers[slot % kTimers]->Cancel(ids[slot]);
          insideCancel = false;
          if (cancelled) won.fetch_add(1);
        }
      });
    }
    factory.reset();  // the cancellers begin with the drain's first callback
    for (auto& thread : cancellers) thread.join();
    timers.clear();
    Outcome outcome;
    for (const auto& count : counts) {
      if (count.load() != 1) ++outcome.wrongCount;
    }
    outcome.insideCancel = inside.load();
    outcome.cancelsWon = won.load();
    outcome.cancelledOutcome = second.load();
    return outcome;
  }
};

// The outcomes of `rounds` rounds, summed.
TeardownRound::Outcome RunRounds(int rounds) {
  TeardownRound::Outcome sum;
  for (int round = 0; round < rounds; ++round) {
    const TeardownRound::Outcome outcome = TeardownRound::Run(static_cast<unsigned>(round));
    sum.wrongCount += outcome.wrongCount;
    sum.insideCancel += outcome.insideCancel;
    sum.cancelsWon += outcome.cancelsWon;
    sum.cancelledOutcome += outcome.cancelledOutcome;
  }
  return sum;
}

// Fewer under valgrind, which runs one thread at a time and much slower.
int Rounds() {
  return RUNNING_ON_VALGRIND ? 40 : 300;
}

TEST(ThreadTimerFactoryRace, FactoryTeardownRacingCancelsCompletesEachStartOnce) {
  const auto sum = RunRounds(Rounds());
  EXPECT_EQ(sum.wrongCount, 0);
  // Every start is far: each completes with SecondOutcome, by Cancel or not.
  EXPECT_EQ(sum.cancelledOutcome, Rounds() * TeardownRound::kTimers * TeardownRound::kStarts);
}

TEST(ThreadTimerFactoryRace, NoSecondOutcomeRunsInsideCancelWhileTheFactoryIsDestroyed) {
  const auto sum = RunRounds(Rounds());
  EXPECT_EQ(sum.insideCancel, 0) << "of " << sum.cancelsWon << " Cancels that won";
}

// Node records are shared by every factory: a start cancelled in factory A
// leaves an entry in A's near-term heap, and its record goes at once to a
// start of factory B made on A's worker (in the cancelled start's
// SecondOutcome), whose start sequence in B equals the cancelled one's in A.
// A must not take the entry for B's start: B's start fires on B's worker,
// not before its due time.
TEST(ThreadTimerFactoryRace, AnEntryLeftInOneFactorysHeapNeverFiresAnotherFactorysStart) {
  constexpr int kTries = 3;
  int conclusive = 0;  // attempts whose second start was still pending when cancelled
  for (int attempt = 0; attempt < kTries; ++attempt) {
    ThreadTimerFactory a;
    ThreadTimerFactory b;
    const auto timerA = a.CreateDurationTimer();
    const auto timerB = b.CreateDurationTimer();
    // B's next start takes sequence 1, as A's second start does.
    timerB->Start(1h, nullptr, nullptr);

    std::mutex mutex;
    std::thread::id workerA;
    std::thread::id ranOn;
    TimePoint dueB{};
    TimePoint firedB{};
    std::atomic<bool> heldA{false};
    std::atomic<bool> startedB{false};
    std::atomic<bool> done{false};
    timerA->Start(10ms, nullptr, nullptr);
    TimerId* const second = timerA->Start(12ms, nullptr, [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      dueB = SteadyNow() + 25ms;
      timerB->Start(
          25ms,
          [&] {
            const std::lock_guard<std::mutex> inner(mutex);
            ranOn = std::this_thread::get_id();
            firedB = SteadyNow();
            done.store(true);
          },
          nullptr);
      startedB.store(true);
    });
    // A start due now: its round moves both earlier starts into A's heap.
    timerA->Start(
        Duration(0),
        [&] {
          workerA = std::this_thread::get_id();
          heldA.store(true);
        },
        nullptr);
    ASSERT_TRUE(SpinUntil([&] { return heldA.load(); }));
    // A machine slow enough (valgrind) to have fired it already proves nothing.
    if (!timerA->Cancel(second)) continue;
    ++conclusive;
    ASSERT_TRUE(SpinUntil([&] { return startedB.load(); }));
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(ranOn, workerA) << "attempt " << attempt;
    EXPECT_GE(firedB, dueB)
        << "early by "
        << std::chrono::duration_cast<std::chrono::microseconds>(dueB - firedB).count()
        << " us, attempt " << attempt;
  }
  if (conclusive == 0) GTEST_SKIP() << "every attempt's second start fired before it was cancelled";
}

// A start due within the near-start threshold goes into its wheel at once,
// so a backlog of queued far starts does not delay it. The worker is held in
// a callback while the backlog (more than one round's intake) and the near
// start are made; once the near start is due the worker is let go. A start
// R made before the backlog fires in the next round and cancels a far start
// F: F's SecondOutcome runs a round later. The near start must fire in R's
// round, before F's SecondOutcome; behind the backlog it would wait for
// rounds of intake.
TEST(ThreadTimerFactoryRace, StartDueSoonIsNotQueuedBehindABacklogOfFarStarts) {
  constexpr int kBacklog = 5000;  // a few rounds of intake
  ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  std::vector<std::string> order;
  const auto note = [&](const char* what) {
    const std::lock_guard<std::mutex> lock(mutex);
    order.emplace_back(what);
    changed.notify_all();
  };
  timer->Start(
      Duration(0),
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kPatience, [&] { return open; });
      },
      nullptr);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; }));
  }
  TimerId* far = nullptr;
  // Due at once: goes into the wheel under the lock, before the backlog.
  timer->Start(
      Duration(0),
      [&] {
        note("R");
        timer->Cancel(far);
      },
      nullptr);
  far = timer->Start(1h, nullptr, [&] { note("F cancelled"); });
  for (int i = 1; i < kBacklog; ++i) timer->Start(1h, nullptr, nullptr);
  const TimePoint due = SteadyNow() + 1ms;
  timer->Start(
      due - SteadyNow(), [&] { note("near"); }, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return SteadyNow() > due; }));
  {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return order.size() >= 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"R", "near", "F cancelled"}));
}

}  // namespace
