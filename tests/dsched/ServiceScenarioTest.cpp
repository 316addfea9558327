// The timer service's engine on the deterministic schedule: each scenario
// runs 2-3 threads of its own besides the factories' workers, over
// thousands of seeds, each seed one interleaving of every atomic step, lock
// and wait, with delays drawn from the seed too. ScenarioSupport.h lists
// the contract checks; a failure names its seed and its replay command.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "ScenarioSupport.h"

namespace Quorin::Time::Dsched {
namespace {

using Reason = ITimer::FinishReason;

// Start, Cancel and IsPending from two threads racing expiry: starts due
// within the near threshold (under the lock), beyond it (through the queue)
// and at once; cancels of both threads' starts, and a callback that cancels
// a sibling.
void RacingExpiry(Schedule& schedule) {
  auto factory = std::make_unique<TestFactory>();
  auto timer = std::make_shared<TestTimer>(*factory);
  const std::int64_t near = DrawDelay(schedule, 0, 3) * kMillis;
  const std::int64_t far = DrawDelay(schedule, 2, 6) * kMillis;
  const std::int64_t pause = DrawDelay(schedule, 0, 5000) * 1000;
  const std::int64_t otherPause = DrawDelay(schedule, 0, 5000) * 1000;
  std::vector<int> mine(3, -1);
  Thread first([&] {
    mine[0] = timer->Start(near);
    mine[1] = timer->Start(far);
    schedule.SleepFor(pause);
    timer->Cancel(mine[0]);
    timer->IsPending(mine[1]);
    timer->Cancel(mine[1]);
    mine[2] = timer->Start(0);
    timer->IsPending(mine[2]);
    timer->Cancel(mine[2]);
  });
  Thread second([&] {
    schedule.SleepFor(otherPause);
    timer->Cancel(mine[1]);
    timer->IsPending(mine[0]);
    const int sibling = timer->Start(near + kMillis);
    TestTimer* const self = timer.get();  // the callback may run in its destructor
    timer->Start(near, [self, sibling](Reason) { self->Cancel(sibling); });
    timer->Cancel(mine[0]);
  });
  first.join();
  second.join();
  schedule.SleepFor(8 * kMillis);
  timer.reset();
  factory.reset();
}

TEST(DschedService, StartCancelIsPendingRacingExpiry) {
  RunSeeds(RacingExpiry);
}

// A timer destroyed on its thread while its callback runs on the worker:
// the destructor waits for the callback, which meanwhile cancels a sibling
// and starts another; another timer of the factory churns alongside. In
// most runs the destroying thread waits until the callback has begun.
void DestroyedWhileCallbackRuns(Schedule& schedule) {
  auto factory = std::make_unique<TestFactory>();
  const std::int64_t due = DrawDelay(schedule, 0, 3000) * 1000;
  const std::int64_t pause = DrawDelay(schedule, 0, 4000) * 1000;
  const bool waitForCallback = schedule.Draw(4) != 0;
  Thread owner([&] {
    auto timer = std::make_unique<TestTimer>(*factory);
    TestTimer* const self = timer.get();
    const int sibling = self->Start(due + 2 * kMillis);
    const int first = self->Start(due, [&schedule, self, sibling](Reason reason) {
      if (reason != Reason::FirstOutcome) return;
      Spin(schedule, 20);
      self->IsPending(sibling);
      self->Cancel(sibling);
      Spin(schedule, 20);
      self->Start(kMillis);
      Spin(schedule, 300);  // a long callback: the destructor must wait for it
    });
    if (waitForCallback) {
      auto begun = [first] {
        const Ledger::Start& start = CurrentLedger().starts[static_cast<std::size_t>(first)];
        return start.running || start.completions > 0;
      };
      while (!begun()) schedule.SleepFor(100'000);
      Spin(schedule, 30);
    } else {
      schedule.SleepFor(pause);
    }
    timer.reset();
  });
  Thread other([&] {
    TestTimer timer(*factory);
    const int a = timer.Start(due);
    const int b = timer.Start(3 * kMillis);
    timer.Cancel(b);
    schedule.SleepFor(pause / 2);
    timer.Cancel(a);
  });
  owner.join();
  other.join();
  factory.reset();
}

TEST(DschedService, TimerDestroyedWhileItsCallbackRuns) {
  RunSeeds(DestroyedWhileCallbackRuns);
}

// The factory destroyed while requests are still queued (starts beyond the
// near threshold that the worker may not have taken in) and other threads
// cancel them and start more; the timer outlives the factory, and those
// threads go on starting and cancelling on it. Each thread's calls are
// spread over the teardown's steps. Afterwards the destroying and the
// cancelling thread start on a second factory, with the nodes that their
// caches hold: a node let go twice would serve two pending starts.
void TeardownRacingCancels(Schedule& schedule) {
  auto factory = std::make_unique<TestFactory>();
  auto timer = std::make_shared<TestTimer>(*factory);
  auto survivor = std::make_unique<TestFactory>();
  auto after = std::make_shared<TestTimer>(*survivor);
  constexpr std::uint64_t kSpread = 200;
  std::vector<int> starts(4, -1);
  Thread destroyer([&] {
    starts[0] = timer->Start(5 * kMillis);
    starts[1] = timer->Start(10 * kMillis);
    starts[2] = timer->Start(kMillis);
    Spin(schedule, kSpread);
    starts[3] = timer->Start(20 * kMillis);
    Spin(schedule, kSpread);
    factory.reset();
    after->Start(3 * kMillis);
    after->Start(4 * kMillis);
  });
  Thread canceller([&] {
    const auto order = static_cast<std::size_t>(schedule.Draw(4));
    for (std::size_t i = 0; i < starts.size(); ++i) {
      Spin(schedule, kSpread);
      timer->Cancel(starts[(i + order) % starts.size()]);
    }
    for (const int start : starts) timer->Cancel(start);
    after->Start(3 * kMillis);
    after->Start(4 * kMillis);
  });
  Thread starter([&] {
    for (int i = 0; i < 3; ++i) {
      Spin(schedule, kSpread);
      const int late = timer->Start(5 * kMillis);
      Spin(schedule, 8);
      timer->IsPending(late);
      timer->Cancel(late);
    }
  });
  destroyer.join();
  canceller.join();
  starter.join();
  timer.reset();
  schedule.SleepFor(5 * kMillis);
  after.reset();
  survivor.reset();
}

TEST(DschedService, FactoryTeardownRacingCancels) {
  RunSeeds(TeardownRacingCancels, 2);  // about 2,000 steps a run: half the seeds
}

// Two factories sharing the process's nodes: a start of the first is
// cancelled after its worker has taken it in, and its SecondOutcome (on the
// first worker, which has just let its node go) starts a timer of the second
// factory, whose own starts give it the same start sequence.
void TwoFactoriesShareNodes(Schedule& schedule) {
  auto first = std::make_unique<TestFactory>();
  auto second = std::make_unique<TestFactory>();
  auto timerA = std::make_shared<TestTimer>(*first);
  auto timerB = std::make_shared<TestTimer>(*second);
  const std::int64_t cancelAt = DrawDelay(schedule, 0, 11000) * 1000;
  const std::int64_t later = DrawDelay(schedule, 3, 30) * kMillis;
  Thread starter([&] {
    timerA->Start(10 * kMillis);
    TestTimer* const other = timerB.get();  // destroyed after timerA
    const int doomed = timerA->Start(12 * kMillis, [other, later](Reason reason) {
      if (reason == Reason::SecondOutcome) other->Start(later);
    });
    schedule.SleepFor(cancelAt);
    timerA->Cancel(doomed);
  });
  Thread other([&] { timerB->Start(DrawDelay(schedule, 0, 40) * kMillis); });
  starter.join();
  other.join();
  schedule.SleepFor(40 * kMillis);
  timerA.reset();
  timerB.reset();
  first.reset();
  second.reset();
}

TEST(DschedService, TwoFactoriesShareNodes) {
  RunSeeds(TwoFactoriesShareNodes);
}

// A thread that starts and cancels exits while its node cache still holds
// nodes (returned to the slab by its exit), racing the worker that releases
// nodes and another thread that starts; a timer of its destroyed by its
// thread-exit code after the cache's exit hook; at the end the factory's
// worker exits with its own cache.
void ThreadExitsWithNodeCache(Schedule& schedule) {
  auto factory = std::make_unique<TestFactory>();
  auto timer = std::make_shared<TestTimer>(*factory);
  const std::int64_t pause = DrawDelay(schedule, 0, 3000) * 1000;
  Thread leaver([&] {
    // Made before the thread's first start, so destroyed at its exit after
    // the node cache's own exit hook: its destructor lets nodes go on a
    // thread whose cache is gone.
    thread_local std::unique_ptr<TestTimer> atExit;
    atExit = std::make_unique<TestTimer>(*factory);
    const int a = timer->Start(kMillis);
    const int b = timer->Start(3 * kMillis);
    timer->Start(0);
    const int c = atExit->Start(2 * kMillis);
    atExit->Start(6 * kMillis);
    timer->Cancel(b);
    timer->IsPending(a);
    atExit->Cancel(c);
  });
  Thread stayer([&] {
    schedule.SleepFor(pause);
    const int c = timer->Start(2 * kMillis);
    timer->Start(4 * kMillis);
    timer->Cancel(c);
  });
  leaver.join();
  const int d = timer->Start(kMillis);
  stayer.join();
  timer->IsPending(d);
  schedule.SleepFor(5 * kMillis);
  factory.reset();
  timer->Start(kMillis);
  timer.reset();
}

TEST(DschedService, ThreadExitsWithNodeCache) {
  RunSeeds(ThreadExitsWithNodeCache);
}

// The factory destroyed from one of its own callbacks on the worker (which
// then drains there and ends by itself, unjoined) while another thread
// starts and cancels on a timer that outlives the factory.
void FactoryDestroyedFromItsCallback(Schedule& schedule, TestFactory::Driver driver) {
  auto factory = std::make_unique<TestFactory>(driver);
  auto timer = std::make_shared<TestTimer>(*factory);
  TestFactory** const holder = new TestFactory*(factory.release());
  const std::int64_t due = DrawDelay(schedule, 0, 3000) * 1000;
  Thread starter([&] {
    timer->Start(due, [holder](Reason) {
      delete *holder;  // the worker's own factory, from its callback
      *holder = nullptr;
    });
    timer->Start(due + kMillis);
  });
  Thread churner([&] {
    for (int i = 0; i < 3; ++i) {
      Spin(schedule, 100);
      const int start = timer->Start(DrawDelay(schedule, 0, 4) * kMillis);
      Spin(schedule, 20);
      timer->IsPending(start);
      timer->Cancel(start);
    }
  });
  starter.join();
  churner.join();
  schedule.SleepFor(5 * kMillis);
  timer.reset();
  delete *holder;  // if its callback never ran
  delete holder;
}

TEST(DschedService, FactoryDestroyedFromItsCallback) {
  RunSeeds([](Schedule& schedule) {
    FactoryDestroyedFromItsCallback(schedule, TestFactory::Driver::kWorker);
  });
}

// The same with the loop's factory, destroyed inside RunDue.
TEST(DschedLoop, FactoryDestroyedFromItsCallbackInsideRunDue) {
  RunSeeds(
      [](Schedule& schedule) {
        FactoryDestroyedFromItsCallback(schedule, TestFactory::Driver::kLoop);
      },
      2);
}

// The loop's factory: its loop thread runs RunDue and waits for
// TimeUntilDue or the wake, while a foreign thread starts, cancels and asks
// IsPending, and callbacks on the loop start and cancel siblings; then the
// test's thread destroys the timer while its callback may be running on the
// loop;
// then the factory goes, with starts of a second timer still pending.
void LoopRacingForeignThreads(Schedule& schedule) {
  auto factory = std::make_unique<TestFactory>(TestFactory::Driver::kLoop);
  auto timer = std::make_shared<TestTimer>(*factory);
  auto other = std::make_unique<TestTimer>(*factory);
  const std::int64_t near = DrawDelay(schedule, 0, 3) * kMillis;
  const std::int64_t far = DrawDelay(schedule, 2, 6) * kMillis;
  const std::int64_t pause = DrawDelay(schedule, 0, 5000) * 1000;
  const std::int64_t teardownAfter = DrawDelay(schedule, 0, 8000) * 1000;
  std::vector<int> mine(3, -1);
  TestTimer* const self = timer.get();  // the callbacks may run in its destructor
  Thread foreign([&] {
    mine[0] = timer->Start(near);
    mine[1] = timer->Start(far);
    schedule.SleepFor(pause);
    timer->Cancel(mine[0]);
    timer->IsPending(mine[1]);
    mine[2] = timer->Start(0, [self, &schedule, far](Reason reason) {
      if (reason != Reason::FirstOutcome) return;
      const int sibling = self->Start(far);  // on the loop, from a callback
      Spin(schedule, 20);
      self->Cancel(sibling);
      Spin(schedule, 200);  // a long callback: teardown must wait for it
    });
    timer->Cancel(mine[1]);
    other->Start(far + kMillis);
  });
  TestTimer* const second = other.get();
  const int secondFirst = other->Start(near + kMillis);
  other->Start(near, [second, secondFirst, &schedule](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    Spin(schedule, 10);
    second->IsPending(secondFirst);
    second->Cancel(secondFirst);
  });
  foreign.join();
  schedule.SleepFor(teardownAfter);
  timer.reset();  // off the loop, while its callback may be running there
  // The factory goes off the loop too, in most runs while a callback of
  // `other` runs inside RunDue: its destructor must wait for it. The
  // callback stays until a thread of the test lets it go, 1 ms later.
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  other->Start(DrawDelay(schedule, 0, 2) * kMillis, [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    entered = true;
    while (!released) schedule.SleepFor(100'000);
  });
  Thread releaser([&] {
    while (!entered && !released) schedule.SleepFor(100'000);
    schedule.SleepFor(kMillis);
    released = true;
  });
  if (schedule.Draw(4) != 0) {
    while (!entered) schedule.SleepFor(100'000);
  } else {
    schedule.SleepFor(DrawDelay(schedule, 0, 4) * kMillis);
  }
  factory.reset();
  released = true;  // if the callback never ran, the releaser ends
  releaser.join();
  other.reset();
}

TEST(DschedLoop, StartCancelAndTeardownFromForeignThreads) {
  RunSeeds(LoopRacingForeignThreads, 2);
}

// The loop thread's own churn: what its rounds start and cancel, read by
// the round's steps between RunDue calls (betweenRounds) and by the other
// threads, one at a time as the schedule runs them.
struct LoopChurn {
  TestTimer* steady = nullptr;  // set once the test's thread made its starts
  TestTimer* polled = nullptr;
  std::shared_ptr<TestTimer> victim;  // dropped by the foreign thread
  std::vector<int> victimStarts;
  int lastFar = -1;
  int rounds = 0;
  bool done = false;
};

// One round of the loop thread's churn, between two RunDue calls: starts due
// soon (whose callbacks start and may cancel a polled sibling inside RunDue),
// far out and on the polled clock, cancels of some of them and of the last
// round's far start, and starts of the victim while the round still holds it.
void LoopChurnRound(LoopChurn& churn, Schedule& schedule) {
  constexpr int kRounds = 4;
  if (churn.done || churn.steady == nullptr) return;
  TestTimer& steady = *churn.steady;
  TestTimer* const polled = churn.polled;
  const int near = steady.Start(DrawDelay(schedule, 0, 2) * kMillis, [polled, &schedule](Reason r) {
    if (r != Reason::FirstOutcome) return;
    const int sibling = polled->Start(DrawDelay(schedule, 0, 2) * kMillis);
    if (schedule.Draw(2) == 0) polled->Cancel(sibling);
  });
  const int far = steady.Start(DrawDelay(schedule, 2, 6) * kMillis);
  const int onPolled = polled->Start(DrawDelay(schedule, 0, 3) * kMillis);
  if (schedule.Draw(2) == 0) steady.Cancel(near);
  if (schedule.Draw(2) == 0) polled->Cancel(onPolled);
  steady.IsPending(far);
  steady.Cancel(churn.lastFar);
  churn.lastFar = far;
  if (const std::shared_ptr<TestTimer> victim = churn.victim) {
    churn.victimStarts.push_back(victim->Start(DrawDelay(schedule, 0, 4) * kMillis));
    if (schedule.Draw(3) == 0) victim->Cancel(churn.victimStarts.front());
    // If the foreign thread dropped it meanwhile, its destructor runs here.
  }
  churn.done = ++churn.rounds == kRounds;
}

// The loop thread churns starts and cancels of its own, due soon, far out
// and on a polled clock, between rounds and from callbacks, all through the
// request rings without the engine's mutex. The test's thread made the
// factory, so it is the loop thread until the loop's first RunDue, and
// starts before it; a foreign thread cancels the loop's starts of a third
// timer and drops it, so that its destructor runs on either thread; then
// the timers and the factory go while starts are pending.
void LoopThreadChurnsWhileForeignThreadsCancel(Schedule& schedule) {
  auto churn = std::make_shared<LoopChurn>();
  auto factory = std::make_unique<TestFactory>(
      TestFactory::Driver::kLoop, [churn, &schedule] { LoopChurnRound(*churn, schedule); });
  auto steady = std::make_unique<TestTimer>(*factory);
  auto polled = std::make_unique<TestTimer>(*factory, TestTimer::Clocking::kPolled);
  churn->victim = std::make_shared<TestTimer>(*factory);
  // Before the first starts: the rounds churn only once these are set, and
  // the starts (due at once, perhaps) may be the last thing that wakes the
  // loop; set after them, the loop could sleep with nothing pending and
  // never churn.
  churn->steady = steady.get();
  churn->polled = polled.get();
  polled->Start(DrawDelay(schedule, 0, 2) * kMillis);
  steady->Start(DrawDelay(schedule, 0, 2) * kMillis);
  const std::int64_t pause = DrawDelay(schedule, 0, 6000) * 1000;
  Thread foreign([&] {
    std::shared_ptr<TestTimer> victim = churn->victim;
    schedule.SleepFor(pause);
    const std::vector<int> started = churn->victimStarts;  // the rounds add more meanwhile
    for (const int start : started) {
      victim->IsPending(start);
      victim->Cancel(start);
    }
    Spin(schedule, 50);
    churn->victim.reset();
    victim.reset();  // the destructor, unless a round holds the timer
  });
  foreign.join();
  while (!churn->done) schedule.SleepFor(100'000);
  schedule.SleepFor(DrawDelay(schedule, 0, 4000) * 1000);
  steady.reset();  // first: its callbacks start on `polled`
  polled.reset();
  factory.reset();
}

TEST(DschedLoop, LoopThreadChurnsWhileForeignThreadsCancel) {
  RunSeeds(LoopThreadChurnsWhileForeignThreadsCancel, 2);
}

// A seed replays: two runs of it make the same choices.
TEST(DschedService, ASeedReplaysExactly) {
  for (const auto& scenario :
       {RacingExpiry, DestroyedWhileCallbackRuns, ThreadExitsWithNodeCache}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      const RunResult once = RunOne(scenario, seed);
      const RunResult again = RunOne(scenario, seed);
      EXPECT_EQ(once.trace, again.trace) << "seed " << seed;
      EXPECT_EQ(once.steps, again.steps) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace Quorin::Time::Dsched
