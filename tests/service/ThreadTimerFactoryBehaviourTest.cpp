// Behaviours of ThreadTimerFactory that depend on how its worker schedules
// rounds, sleeps and tears down: polled clocks (manual ones, one that throws,
// one that keeps pace with real time), the steady wheel's lead, the order of
// crowded rounds, what completes where when a timer or the factory goes, and
// that fired starts give their records back.
#include <time/SteadyClock.h>
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualClock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "SlabId.h"
#include "TestScale.h"

namespace {

using namespace std::chrono_literals;
using Quorin::TestSupport::AwaitFlag;
using Quorin::TestSupport::kPatience;
using Quorin::TestSupport::Recorder;
using Quorin::TestSupport::SteadyNow;
using Quorin::TestSupport::WorkerGate;
using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Service::ThreadTimerFactory;
using Quorin::Time::Service::Detail::SlabId;
using Quorin::Time::Testing::ManualSteadyClock;
using Reason = ITimer::FinishReason;

ThreadTimerFactory::Options PollEvery(std::chrono::microseconds interval) {
  ThreadTimerFactory::Options options;
  options.pollInterval = interval;
  return options;
}

// From inside a callback on the worker: returns once the factory's teardown
// has begun, which a start then shows by completing before Start returns.
// Each probe made before that is cancelled again; false after the patience.
bool AwaitTeardown(IDurationTimer& probe) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    const auto done = std::make_shared<std::atomic<bool>>(false);
    TimerId* const id = probe.Start(1h, nullptr, [done] { done->store(true); });
    if (done->load()) return true;
    probe.Cancel(id);
    std::this_thread::yield();
  }
  return false;
}

// A clock standing still, whose next few reads can be made to throw.
class FlakyClock final : public IClock {
 public:
  explicit FlakyClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  TimePoint Now() const override {
    if (failures_.load() > 0) {
      failures_.fetch_sub(1);
      throw std::runtime_error("clock unreadable");
    }
    return TimePoint(Duration(now_.load()));
  }
  // What Now gives when it does not throw; reads nothing of the failures.
  TimePoint Value() const { return TimePoint(Duration(now_.load())); }
  void Set(TimePoint time) { now_.store(time.time_since_epoch().count()); }
  void FailNext(int reads) { failures_.store(reads); }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::atomic<int> failures_{0};
};

// The standard steady clock, but not the library's SteadyClock class: the
// service polls it like any clock of an application's.
class RealTimeClock final : public IClock {
 public:
  TimePoint Now() const override { return SteadyClock().Now(); }
};

// A callback that cancels a sibling due in the same round on a polled clock
// wins; the sibling's SecondOutcome comes in a later round, and the clock's
// queue still holds and fires its other starts, the one pending during the
// round and those made later.
TEST(ThreadTimerFactoryBehaviour, PolledSiblingCancelledInItsRoundLeavesTheClockWorking) {
  Recorder recorder;
  ThreadTimerFactory factory(PollEvery(1ms));
  const auto clock = std::make_shared<ManualSteadyClock>(TimePoint(Duration(1000)));
  const auto timer = factory.CreateDeadlineTimer(clock);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const int base = pass * 10;
    const TimePoint due = clock->Now() + 1ms;
    TimerId* sibling = nullptr;
    std::atomic<bool> won{false};
    timer->Start(
        due,
        [&, base] {
          won = timer->Cancel(sibling);
          recorder.Add(base, Reason::FirstOutcome);
        },
        nullptr);
    sibling = recorder.Start(*timer, due, base + 1);
    recorder.Start(*timer, due, base + 2);
    // Pending on the clock throughout the round, due in the next step.
    recorder.Start(*timer, due + 90min, base + 3);
    const std::size_t before = recorder.Completions().size();
    clock->Advance(1h);
    ASSERT_TRUE(recorder.WaitFor(before + 3));
    EXPECT_TRUE(won.load());
    auto completions = recorder.Completions();
    EXPECT_EQ(completions[before].tag, base);
    EXPECT_EQ(completions[before + 1].tag, base + 2);
    EXPECT_EQ(completions[before + 1].reason, Reason::FirstOutcome);
    EXPECT_EQ(completions[before + 2].tag, base + 1);
    EXPECT_EQ(completions[before + 2].reason, Reason::SecondOutcome);
    // The start pending meanwhile, and one made now, still fire; the new one
    // is the later one past its time.
    recorder.Start(*timer, clock->Now() + 1ms, base + 4);
    clock->Advance(1h);
    ASSERT_TRUE(recorder.WaitFor(before + 5));
    completions = recorder.Completions();
    EXPECT_EQ(completions[before + 3].tag, base + 4);
    EXPECT_EQ(completions[before + 4].tag, base + 3);
    EXPECT_EQ(completions[before + 3].reason, Reason::FirstOutcome);
    EXPECT_EQ(completions[before + 4].reason, Reason::FirstOutcome);
  }
}

// The worker sleeps towards a start an hour away; a Cancel must wake it so
// that the SecondOutcome follows promptly. The bound only fails if the worker
// slept on towards the deadline.
TEST(ThreadTimerFactoryBehaviour, CancelWhileTheWorkerSleepsTowardsAFarDeadlineCompletesPromptly) {
  Recorder recorder;
  ThreadTimerFactory factory;
  const auto duration = factory.CreateDurationTimer();
  const auto deadline = factory.CreateSteadyDeadlineTimer();
  for (int k = 0; k < 3; ++k) {
    const std::size_t before = recorder.Completions().size();
    TimerId* far = k % 2 == 0 ? recorder.Start(*duration, 1h, k)
                              : recorder.Start(*deadline, SteadyNow() + 1h, k);
    // Let the worker take the start in and fall asleep; how long this takes
    // only decides whether the case is the one meant, never the verdict.
    std::this_thread::sleep_for(20ms);
    ITimer& timer = k % 2 == 0 ? static_cast<ITimer&>(*duration) : static_cast<ITimer&>(*deadline);
    ASSERT_TRUE(timer.Cancel(far));
    ASSERT_TRUE(recorder.WaitFor(before + 1)) << "the worker slept through a Cancel";
    EXPECT_EQ(recorder.Completions()[before].reason, Reason::SecondOutcome);
  }
}

// A timer destroyed while its own callback runs on the worker waits for that
// callback; its starts cancelled before then complete on the destroying
// thread, not on the worker, which finds them in a round after the callback.
TEST(ThreadTimerFactoryBehaviour, RetiringTimersCancelledStartsCompleteOnTheDestroyingThread) {
  ThreadTimerFactory factory;
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    Recorder recorder;
    std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
    std::atomic<bool> destroying{false};
    WorkerGate gate;
    timer->Start(
        Duration(0),
        [&] {
          gate.Callback()();  // entered; opened at once below
          AwaitFlag(destroying);
          // The destructor takes in the Cancels and waits for this callback.
          std::this_thread::sleep_for(5ms);
          recorder.Add(-1, Reason::FirstOutcome);
        },
        nullptr);
    ASSERT_TRUE(gate.WaitEntered());
    gate.Open();
    for (int i = 0; i < 4; ++i) {
      TimerId* id = recorder.Start(*timer, 1h, i);
      if (i % 2 == 0) {
        EXPECT_TRUE(timer->Cancel(id));
      }
    }
    destroying = true;
    timer.reset();
    const auto completions = recorder.Completions();
    ASSERT_EQ(completions.size(), 5u);
    EXPECT_EQ(completions[0].tag, -1);
    const std::vector<int> order = {0, 2, 1, 3};  // cancelled ones first
    for (std::size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(completions[i + 1].tag, order[i]);
      EXPECT_EQ(completions[i + 1].reason, Reason::SecondOutcome);
      EXPECT_EQ(completions[i + 1].thread, std::this_thread::get_id());
    }
  }
}

// Starts due in the round whose callback is running when the factory's
// teardown begins do not fire: they complete with SecondOutcome on the
// destroying thread, and only after that callback returned.
TEST(ThreadTimerFactoryBehaviour, DueStartsNotBegunAtFactoryTeardownCompleteOnTheDestroyer) {
  Recorder recorder;
  auto factory = std::make_unique<ThreadTimerFactory>(PollEvery(1ms));
  const auto clock = std::make_shared<ManualSteadyClock>(TimePoint(Duration(1000)));
  const auto timer = factory->CreateDeadlineTimer(clock);
  const auto probe = factory->CreateDurationTimer();
  const TimePoint due = clock->Now() + 1ms;
  std::atomic<bool> sawTeardown{false};
  std::atomic<bool> drainedEarly{false};
  std::atomic<bool> returned{false};
  std::atomic<int> beforeReturn{0};
  WorkerGate gate;
  timer->Start(
      due,
      [&] {
        gate.Callback()();
        sawTeardown = AwaitTeardown(*probe);
        // Nothing may complete while this callback runs: a drain that did
        // not wait for it would complete the starts below meanwhile.
        drainedEarly = recorder.WaitFor(1, 50ms);
        returned = true;
      },
      nullptr);
  constexpr int kDue = 4;
  for (int i = 0; i < kDue; ++i) {
    timer->Start(
        due, [&recorder, i] { recorder.Add(i, Reason::FirstOutcome); },
        [&, i] {
          if (!returned.load()) ++beforeReturn;
          recorder.Add(i, Reason::SecondOutcome);
        });
  }
  clock->Advance(1h);  // all five due in one round, the gate first
  ASSERT_TRUE(gate.WaitEntered());
  gate.Open();
  factory.reset();
  EXPECT_TRUE(sawTeardown.load());
  EXPECT_FALSE(drainedEarly.load());
  EXPECT_EQ(beforeReturn.load(), 0);
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), static_cast<std::size_t>(kDue));
  for (int i = 0; i < kDue; ++i) {
    EXPECT_EQ(completions[i].tag, i);  // in start order
    EXPECT_EQ(completions[i].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[i].thread, std::this_thread::get_id());
  }
}

// The same for a timer: its starts found due in the round being delivered
// are the destructor's to complete, even while the destructor runs one of
// their SecondOutcomes and the worker goes on with the round.
TEST(ThreadTimerFactoryBehaviour, DueStartsNotBegunAtTimerTeardownCompleteOnTheDestroyer) {
  Recorder recorder;
  ThreadTimerFactory factory(PollEvery(1ms));
  const auto clock = std::make_shared<ManualSteadyClock>(TimePoint(Duration(1000)));
  const auto holder = factory.CreateDeadlineTimer(clock);
  std::shared_ptr<IDeadlineTimer> doomed = factory.CreateDeadlineTimer(clock);
  const TimePoint start = clock->Now();
  WorkerGate gate;
  holder->Start(start + 1ms, gate.Callback(), nullptr);  // furthest past: first
  // The first SecondOutcome, on this thread, lets the worker go on with the
  // round and waits until it has passed the doomed timer's other starts.
  doomed->Start(
      start + 2ms, [&] { recorder.Add(0, Reason::FirstOutcome); },
      [&] {
        gate.Open();
        EXPECT_TRUE(recorder.WaitFor(1));
        recorder.Add(0, Reason::SecondOutcome);
      });
  recorder.Start(*doomed, start + 2ms, 1);
  recorder.Start(*doomed, start + 2ms, 2);
  recorder.Start(*holder, start + 3ms, 9);  // last of the round
  clock->Advance(1h);
  ASSERT_TRUE(gate.WaitEntered());
  doomed.reset();
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 4u);
  EXPECT_EQ(completions[0].tag, 9);
  EXPECT_EQ(completions[0].reason, Reason::FirstOutcome);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(completions[i + 1].tag, i);
    EXPECT_EQ(completions[i + 1].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[i + 1].thread, std::this_thread::get_id());
  }
}

// The steady wheel is moved down ahead of the clock by its lead (at least
// 2^25 ns): a start due just beyond the lead must be moved down and fire on
// time, not a lead late. Several such starts, so that one slow wake-up of a
// loaded machine cannot fail the test: the earliest of them decides.
TEST(ThreadTimerFactoryBehaviour, SteadyStartJustBeyondTheLeadIsNotLateByTheLead) {
  // Under valgrind every thread runs many times slower, one at a time: a
  // wake-up there can be late by more than the lead for reasons of its own.
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "lateness is not measurable under valgrind";
  constexpr std::chrono::nanoseconds kLead{std::int64_t{1} << 25};
  ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  constexpr int kStarts = 6;
  std::atomic<int> done{0};
  std::vector<std::atomic<std::int64_t>> lateNs(kStarts);
  for (int i = 0; i < kStarts; ++i) {
    // Beyond what the round that takes the start in moves down (its reading
    // plus the lead, in whole slots of about 1 ms).
    const Duration delay = std::chrono::duration_cast<Duration>(kLead) + Duration(3000 + 900 * i);
    const auto dueAt = std::chrono::steady_clock::now() + delay;
    timer->Start(
        delay,
        [&, i, dueAt] {
          lateNs[i] = (std::chrono::steady_clock::now() - dueAt).count();
          ++done;
        },
        nullptr);
  }
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (done.load() < kStarts && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(done.load(), kStarts);
  std::int64_t earliest = lateNs[0].load();
  for (const auto& late : lateNs) {
    EXPECT_GE(late.load(), 0);
    earliest = std::min(earliest, late.load());
  }
  EXPECT_LT(earliest, kLead.count() / 2) << "ns late";
  RecordProperty("leastLateNs", static_cast<int>(earliest));
}

// Three polled clocks, each with more due starts than the worker collects in
// one step, at lateness values that tie across clocks: one round runs them
// all by lateness, furthest past first, ties in start order.
TEST(ThreadTimerFactoryBehaviour, CrowdedRoundsAcrossThreePolledClocksCompleteByLateness) {
  Recorder recorder;
  ThreadTimerFactory factory(PollEvery(1ms));
  const auto gateTimer = factory.CreateDurationTimer();
  constexpr int kClocks = 3;
  constexpr int kPerClock = 600;  // more than one step's budget
  std::vector<std::shared_ptr<ManualSteadyClock>> clocks;
  std::vector<std::shared_ptr<IDeadlineTimer>> timers;
  for (int c = 0; c < kClocks; ++c) {
    clocks.push_back(std::make_shared<ManualSteadyClock>(TimePoint(Duration(1'000'000 * (c + 1)))));
    timers.push_back(factory.CreateDeadlineTimer(clocks.back()));
  }
  constexpr std::int64_t kStep = 1'000'000;  // each clock moves 1 s
  WorkerGate gate;
  ASSERT_TRUE(gate.Hold(*gateTimer));
  struct Made {
    std::int64_t lateUs;
    int tag;
  };
  std::vector<Made> made;  // in start order
  std::uint32_t random = 12345;
  for (int i = 0; i < kPerClock * kClocks; ++i) {
    random = random * 1103515245U + 12345U;
    const int c = static_cast<int>((random >> 16) % kClocks);
    const std::int64_t lateUs = static_cast<std::int64_t>((random >> 8) % 97) * 3;
    const TimePoint due = clocks[c]->Now() + Duration(kStep - lateUs);
    recorder.Start(*timers[c], due, i);
    made.push_back(Made{lateUs, i});
  }
  for (const auto& clock : clocks) clock->Advance(Duration(kStep));
  gate.Open();
  ASSERT_TRUE(recorder.WaitFor(made.size()));
  std::stable_sort(made.begin(), made.end(),
                   [](const Made& a, const Made& b) { return a.lateUs > b.lateUs; });
  std::vector<int> expected;
  for (const Made& m : made) expected.push_back(m.tag);
  EXPECT_EQ(recorder.Tags(), expected);
}

// Fired starts give their records back: over 30,000 starts, a thousand at a
// time, the records in use stay a few thousand, whatever earlier tests left
// in the process's store.
TEST(ThreadTimerFactoryBehaviour, FiredStartsGiveTheirRecordsBack) {
  // The records are counted by the indices that ids carry where pointers
  // are 64-bit; a 32-bit id is a draw of one counter and names no index.
  if (!SlabId::kWide) GTEST_SKIP() << "32-bit ids carry no record index";
  ThreadTimerFactory factory;
  const auto duration = factory.CreateDurationTimer();
  const auto deadline = factory.CreateSteadyDeadlineTimer();
  constexpr int kBatch = 1000;
  const int batches = RUNNING_ON_VALGRIND ? 10 : 30;
  std::set<std::uint32_t> indices;
  std::atomic<int> done{0};
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      TimerId* const id = i % 2 == 0 ? duration->Start(
                                           Duration(0), [&] { ++done; }, nullptr)
                                     : deadline->Start(
                                           SteadyNow(), [&] { ++done; }, nullptr);
      std::uint32_t index = 0;
      std::uint32_t generation = 0;
      ASSERT_TRUE(SlabId::Unpack(reinterpret_cast<std::uintptr_t>(id), index, generation));
      indices.insert(index);
    }
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (done.load() < (b + 1) * kBatch && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(done.load(), (b + 1) * kBatch);
  }
  EXPECT_LE(indices.size(), 4u * kBatch) << "of " << batches * kBatch << " starts";
  RecordProperty("records", static_cast<int>(indices.size()));
}

// A Cancel that reaches the worker during a round (taken in there by a
// start on a polled clock, which takes the lock) is not among the round's
// SecondOutcomes: the starts due in the round run first.
TEST(ThreadTimerFactoryBehaviour, CancelTakenInDuringARoundCompletesInALaterRound) {
  Recorder recorder;
  ThreadTimerFactory factory(PollEvery(1ms));
  const auto duration = factory.CreateDurationTimer();
  const auto steady = factory.CreateSteadyDeadlineTimer();
  const auto clock = std::make_shared<ManualSteadyClock>(TimePoint(Duration(1000)));
  const auto polled = factory.CreateDeadlineTimer(clock);
  WorkerGate gate;
  ASSERT_TRUE(gate.Hold(*duration));
  TimerId* later = recorder.Start(*duration, 1h, 3);
  TimerId* first = duration->Start(1h, nullptr, [&] {
    recorder.Add(1, Reason::SecondOutcome);
    EXPECT_TRUE(duration->Cancel(later));
    polled->Start(clock->Now() + 1h, nullptr, nullptr);  // takes in the Cancel
  });
  ASSERT_TRUE(duration->Cancel(first));
  recorder.Start(*steady, SteadyNow() - 1ms, 2);  // due in the next round
  gate.Open();
  ASSERT_TRUE(recorder.WaitFor(3));
  EXPECT_EQ(recorder.Tags(), (std::vector<int>{1, 2, 3}));
}

// A polled clock whose Now throws has no reading in that round: its starts
// are not judged (here the clock is past their deadline all along), and the
// clock is read again at the poll interval, with nothing else to wake the
// worker, until a read succeeds.
TEST(ThreadTimerFactoryBehaviour, PolledClockWhoseReadThrewIsReadAgain) {
  Recorder recorder;
  std::atomic<int> caught{0};
  ThreadTimerFactory::Options options = PollEvery(1ms);
  options.onCallbackException = [&](std::exception_ptr) { ++caught; };
  ThreadTimerFactory factory(options);
  const auto clock = std::make_shared<FlakyClock>(TimePoint(Duration(1'000'000)));
  const auto timer = factory.CreateDeadlineTimer(clock);
  constexpr int kFailures = 3;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const int caughtBefore = caught.load();
    clock->FailNext(kFailures);
    std::atomic<int> caughtAtFire{-1};
    timer->Start(
        clock->Value() - 1s,  // due at any reading
        [&] {
          caughtAtFire = caught.load();
          recorder.Add(pass, Reason::FirstOutcome);
        },
        nullptr);
    ASSERT_TRUE(recorder.WaitFor(static_cast<std::size_t>(pass) + 1));
    EXPECT_EQ(caughtAtFire.load(), caughtBefore + kFailures);
  }
}

// Nor does a failed read count as the reading of the round before. Here the
// round before read other clocks too, far ahead of this one, whose last
// starts then fired (their queues go): a failed read taken as a reading
// would judge this clock's start by one of their readings.
TEST(ThreadTimerFactoryBehaviour, PolledClockWhoseReadThrewIsNoReadingForItsStarts) {
  std::atomic<int> caught{0};
  ThreadTimerFactory::Options options = PollEvery(1ms);
  options.onCallbackException = [&](std::exception_ptr) { ++caught; };
  ThreadTimerFactory factory(options);
  const auto gateTimer = factory.CreateDurationTimer();
  constexpr int kOthers = 5;
  const TimePoint far(Duration(1'000'000'000'000));
  for (int pass = 0; pass < 4; ++pass) {
    SCOPED_TRACE(pass);
    const auto clock = std::make_shared<FlakyClock>(TimePoint(Duration(0)));
    const auto timer = factory.CreateDeadlineTimer(clock);
    std::vector<std::shared_ptr<FlakyClock>> others;
    std::vector<std::shared_ptr<IDeadlineTimer>> otherTimers;
    WorkerGate gate;
    ASSERT_TRUE(gate.Hold(*gateTimer));
    // The clock reads 0: its start is due at 1 ms, on its own clock only.
    std::atomic<std::int64_t> readAtFire{-1};
    timer->Start(
        TimePoint(Duration(1000)), [&] { readAtFire = clock->Value().time_since_epoch().count(); },
        nullptr);
    std::atomic<int> othersFired{0};
    for (int i = 0; i < kOthers; ++i) {
      others.push_back(std::make_shared<FlakyClock>(far));
      otherTimers.push_back(factory.CreateDeadlineTimer(others.back()));
      // Due at the round's reading; the first to run makes the clock's next
      // read, in the next round, throw.
      otherTimers.back()->Start(
          far - 1s,
          [&] {
            if (othersFired++ == 0) clock->FailNext(1);
          },
          nullptr);
    }
    const int caughtBefore = caught.load();
    gate.Open();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (caught.load() == caughtBefore && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_EQ(othersFired.load(), kOthers);
    ASSERT_GT(caught.load(), caughtBefore);
    // A few more reads of the clock, all at 0: the start stays pending.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(readAtFire.load(), -1) << "fired at a reading the clock never gave";
    clock->Set(TimePoint(Duration(1000)));
    while (readAtFire.load() == -1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_EQ(readAtFire.load(), 1000);
  }
}

// A polled clock that keeps pace with real time: with a poll interval of an
// hour, the worker still wakes at the time the clock's reading says each
// deadline is due. A far start keeps the clock's queue, so that each reading
// is compared with the one before. The bound only fails if the worker waited
// for the next poll.
TEST(ThreadTimerFactoryBehaviour, PolledClockKeepingPaceFiresAtItsDeadlineNotAtTheNextPoll) {
  ThreadTimerFactory factory(PollEvery(1h));
  const auto clock = std::make_shared<RealTimeClock>();
  const auto timer = factory.CreateDeadlineTimer(clock);
  timer->Start(clock->Now() + 2h, nullptr, nullptr);
  std::atomic<int> done{0};
  std::atomic<int> early{0};
  constexpr int kStarts = 4;
  for (int i = 0; i < kStarts; ++i) {
    const TimePoint due = clock->Now() + Duration(3000);
    timer->Start(
        due,
        [&, due] {
          if (clock->Now() < due) ++early;
          ++done;
        },
        nullptr);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (done.load() <= i && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(done.load(), i + 1) << "waited for the next poll";
  }
  EXPECT_EQ(early.load(), 0);
}

}  // namespace
