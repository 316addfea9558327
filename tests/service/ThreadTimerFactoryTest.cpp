#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualClock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServiceTestSupport.h"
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
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::ITimer;
using Quorin::Time::SteadyClock;
using Quorin::Time::SystemClock;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Service::ThreadTimerFactory;
using Quorin::Time::Testing::ManualSteadyClock;
using Quorin::Time::Testing::ManualSystemClock;
using Reason = ITimer::FinishReason;

// A factory whose deadline timers run on clocks that move only when told to.
// Neither is the standard steady clock, so the service polls both.
class SettableClockFactory : public ThreadTimerFactory {
 public:
  SettableClockFactory() : ThreadTimerFactory(Options{1ms, nullptr}) {}
  std::shared_ptr<ISteadyClock> CreateSteadyClock() override { return steady; }
  std::shared_ptr<ISystemClock> CreateSystemClock() override { return wall; }

  std::shared_ptr<ManualSteadyClock> steady =
      std::make_shared<ManualSteadyClock>(TimePoint(Duration(1000)));
  std::shared_ptr<ManualSystemClock> wall =
      std::make_shared<ManualSystemClock>(TimePoint(Duration(1700000000000000)));
};

TEST(ThreadTimerFactory, SteadyDeadlineCompletesOnTheWorkerNotBeforeItsDeadline) {
  ThreadTimerFactory factory;
  const auto timer = factory.CreateSteadyDeadlineTimer();
  std::mutex mutex;
  std::vector<std::pair<bool, std::thread::id>> seen;  // (on time, thread)
  std::atomic<int> done{0};
  for (const Duration delay : {2000us, 1000us, 0us}) {
    const TimePoint deadline = SteadyNow() + delay;
    timer->Start(
        deadline,
        [&, deadline] {
          const std::lock_guard<std::mutex> lock(mutex);
          seen.emplace_back(SteadyNow() >= deadline, std::this_thread::get_id());
          ++done;
        },
        [] { FAIL() << "not cancelled"; });
  }
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (done.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [onTime, thread] : seen) {
    EXPECT_TRUE(onTime);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, seen.front().second);
  }
}

TEST(ThreadTimerFactory, DurationRunsOnTheSteadyClockFromTheMomentOfStart) {
  ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  std::atomic<std::int64_t> waitedNs{-1};
  const auto started = std::chrono::steady_clock::now();
  timer->Start(
      2ms, [&] { waitedNs = (std::chrono::steady_clock::now() - started).count(); }, nullptr);
  const auto until = started + kPatience;
  while (waitedNs.load() < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GE(waitedNs.load(), std::chrono::nanoseconds(2ms).count());
}

// Past times complete promptly with FirstOutcome; times beyond the steady
// clock's range are clamped and stay pending until cancelled.
TEST(ThreadTimerFactory, ExtremeTimesNeitherOverflowNorFireEarly) {
  ThreadTimerFactory factory;
  const auto deadlineTimer = factory.CreateSteadyDeadlineTimer();
  const auto durationTimer = factory.CreateDurationTimer();
  const TimePoint now = SteadyNow();
  struct Case {
    const char* name;
    std::function<TimerId*(Recorder&)> start;
    bool expires;
  };
  const Case cases[] = {
      {"TimePoint::min", [&](Recorder& r) { return r.Start(*deadlineTimer, TimePoint::min(), 0); },
       true},
      {"epoch", [&](Recorder& r) { return r.Start(*deadlineTimer, TimePoint(), 0); }, true},
      {"now - 1 us", [&](Recorder& r) { return r.Start(*deadlineTimer, now - 1us, 0); }, true},
      {"TimePoint::max", [&](Recorder& r) { return r.Start(*deadlineTimer, TimePoint::max(), 0); },
       false},
      {"Duration::min", [&](Recorder& r) { return r.Start(*durationTimer, Duration::min(), 0); },
       true},
      {"-1 us", [&](Recorder& r) { return r.Start(*durationTimer, Duration(-1), 0); }, true},
      {"0 us", [&](Recorder& r) { return r.Start(*durationTimer, Duration(0), 0); }, true},
      {"Duration::max", [&](Recorder& r) { return r.Start(*durationTimer, Duration::max(), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    TimerId* id = c.start(recorder);
    if (!c.expires) {
      std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(recorder.Completions().empty());
      EXPECT_TRUE(deadlineTimer->Cancel(id) || durationTimer->Cancel(id));
    }
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Completions()[0].reason,
              c.expires ? Reason::FirstOutcome : Reason::SecondOutcome);
  }
}

TEST(ThreadTimerFactory, CancelWinsOnceAndTheStartCompletesWithSecondOutcome) {
  Recorder recorder;  // outlives the factory, whose worker calls it
  ThreadTimerFactory factory;
  const auto timer = factory.CreateSteadyDeadlineTimer();
  TimerId* id = recorder.Start(*timer, SteadyNow() + 1h, 1);
  EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(timer->Cancel(id));
  EXPECT_FALSE(timer->IsPending(id));
  EXPECT_FALSE(timer->Cancel(id));
  ASSERT_TRUE(recorder.WaitFor(1));
  std::this_thread::sleep_for(1ms);
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].reason, Reason::SecondOutcome);
  EXPECT_NE(completions[0].thread, std::this_thread::get_id());
}

TEST(ThreadTimerFactory, IdsAreNeverReused) {
  ThreadTimerFactory factory;
  const auto deadlineTimer = factory.CreateSteadyDeadlineTimer();
  const auto durationTimer = factory.CreateDurationTimer();
  std::set<TimerId*> ids;
  constexpr int kStarts = 500;
  for (int i = 0; i < kStarts; ++i) {
    ids.insert(deadlineTimer->Start(SteadyNow(), nullptr, nullptr));
    ids.insert(durationTimer->Start(Duration(0), nullptr, nullptr));
  }
  EXPECT_EQ(ids.size(), 2u * kStarts);
  EXPECT_EQ(ids.count(nullptr), 0u);
}

// The clock moves past every deadline at once only after all starts are made,
// however slowly they are made.
// Starts and cancels made while the worker is busy wait in their queues; the
// worker may take in a Cancel before the start it cancels (here: the cancel
// of the last start arrives with the first start), or run its SecondOutcome
// before that start's own request is taken in (more requests than one round
// takes in). Either way each start completes once, its node serves later
// starts, and the timer's other starts are left as they were.
TEST(ThreadTimerFactory, CancelsTakenInBeforeTheirStartsCompleteOnce) {
  ThreadTimerFactory factory;
  const std::shared_ptr<IDurationTimer> gateTimer = factory.CreateDurationTimer();
  std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
  Recorder recorder;
  int tags = 0;  // every start gets a tag of its own
  std::vector<int> pendingTags;
  std::size_t expected = 0;
  for (const int queued : {8, 70000}) {
    WorkerGate gate;
    ASSERT_TRUE(gate.Hold(*gateTimer));
    const int first = tags;
    std::vector<TimerId*> ids;
    for (int i = 0; i < queued; ++i) ids.push_back(recorder.Start(*timer, 1h, tags++));
    ASSERT_TRUE(timer->Cancel(ids.back()));
    ASSERT_TRUE(timer->Cancel(ids[2]));
    gate.Open();
    ASSERT_TRUE(recorder.WaitFor(expected + 2));
    const auto completions = recorder.Completions();
    EXPECT_EQ(completions[expected].tag, first + queued - 1);
    EXPECT_EQ(completions[expected + 1].tag, first + 2);
    EXPECT_EQ(completions[expected].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[expected + 1].reason, Reason::SecondOutcome);
    expected += 2;
    EXPECT_FALSE(timer->IsPending(ids.back()));
    EXPECT_FALSE(timer->IsPending(ids[2]));
    // Later starts reuse the freed nodes; each completes once, and the
    // starts still pending are untouched.
    for (int i = 0; i < 64; ++i) recorder.Start(*timer, Duration(0), tags++);
    expected += 64;
    ASSERT_TRUE(recorder.WaitFor(expected));
    for (TimerId* id : {ids[0], ids[1], ids[3]}) EXPECT_TRUE(timer->IsPending(id));
    // The first two stay pending until the timer goes.
    for (std::size_t i = 2; i < ids.size(); ++i) timer->Cancel(ids[i]);
    expected += static_cast<std::size_t>(queued) - 4;
    ASSERT_TRUE(recorder.WaitFor(expected));
    pendingTags.push_back(first);
    pendingTags.push_back(first + 1);
  }
  timer.reset();
  ASSERT_TRUE(recorder.WaitFor(expected + pendingTags.size()));
  const auto completions = recorder.Completions();
  for (std::size_t i = 0; i < pendingTags.size(); ++i) {
    EXPECT_EQ(completions[expected + i].tag, pendingTags[i]);
    EXPECT_EQ(completions[expected + i].reason, Reason::SecondOutcome);
  }
  expected += pendingTags.size();
  std::vector<int> seen(static_cast<std::size_t>(tags), 0);
  for (const auto& completion : recorder.Completions())
    ++seen[static_cast<std::size_t>(completion.tag)];
  for (int tag = 0; tag < tags; ++tag) ASSERT_EQ(seen[static_cast<std::size_t>(tag)], 1) << tag;
  EXPECT_EQ(recorder.Completions().size(), expected);
}

TEST(ThreadTimerFactory, StartsDueAtTheSameTimeCompleteInStartOrder) {
  Recorder recorder;
  SettableClockFactory factory;
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const TimePoint later = factory.steady->Now() + 3ms;
  const TimePoint sooner = later - 1ms;
  constexpr int kStarts = 100;
  for (int i = 0; i < kStarts; ++i) recorder.Start(*timer, later, i);
  recorder.Start(*timer, sooner, -1);
  factory.steady->Advance(1h);
  ASSERT_TRUE(recorder.WaitFor(kStarts + 1));
  const auto completions = recorder.Completions();
  EXPECT_EQ(completions[0].tag, -1);
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(completions[i + 1].tag, i);
}

TEST(ThreadTimerFactory, DestroyingATimerCancelsItsPendingStartsOnly) {
  Recorder recorder;
  ThreadTimerFactory factory;
  auto doomed = factory.CreateSteadyDeadlineTimer();
  const auto kept = factory.CreateSteadyDeadlineTimer();
  for (int i = 0; i < 3; ++i) recorder.Start(*doomed, SteadyNow() + 1h, i);
  TimerId* keptId = recorder.Start(*kept, SteadyNow() + 1h, 9);
  doomed.reset();
  const auto completions = recorder.Completions();  // no waiting: already done
  ASSERT_EQ(completions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(completions[i].tag, i);
    EXPECT_EQ(completions[i].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[i].thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(kept->IsPending(keptId));
}

TEST(ThreadTimerFactory, DestroyingTheFactoryCompletesPendingStartsThenJoins) {
  Recorder recorder;
  auto factory = std::make_unique<SettableClockFactory>();
  const auto steady = factory->CreateDeadlineTimer(std::make_shared<SteadyClock>());
  const auto wall = factory->CreateSystemDeadlineTimer();
  const auto duration = factory->CreateDurationTimer();
  std::vector<std::pair<ITimer*, TimerId*>> started = {
      {steady.get(), recorder.Start(*steady, SteadyNow() + 1h, 0)},
      {wall.get(), recorder.Start(*wall, factory->wall->Now() + 1h, 1)},
      {duration.get(), recorder.Start(*duration, 1h, 2)},
  };
  // A start made by a callback while the factory goes completes at once.
  steady->Start(SteadyNow() + 1h, nullptr, [&] { recorder.Start(*duration, Duration(0), 3); });
  factory.reset();
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(completions[i].tag, i);  // in start order
    EXPECT_EQ(completions[i].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[i].thread, std::this_thread::get_id());
  }
  for (const auto& [timer, id] : started) EXPECT_FALSE(timer->IsPending(id));
}

TEST(ThreadTimerFactory, TimerOutlivingItsFactoryCompletesStartsAtOnceOnTheCaller) {
  Recorder recorder;
  auto factory = std::make_unique<ThreadTimerFactory>();
  const auto deadlineTimer = factory->CreateSteadyDeadlineTimer();
  const auto durationTimer = factory->CreateDurationTimer();
  factory.reset();
  TimerId* first = recorder.Start(*deadlineTimer, SteadyNow() + 1h, 0);
  TimerId* second = recorder.Start(*durationTimer, 1h, 1);
  const auto completions = recorder.Completions();  // no waiting: already done
  ASSERT_EQ(completions.size(), 2u);
  for (const auto& completion : completions) {
    EXPECT_EQ(completion.reason, Reason::SecondOutcome);
    EXPECT_EQ(completion.thread, std::this_thread::get_id());
  }
  EXPECT_NE(first, second);
  EXPECT_FALSE(deadlineTimer->IsPending(first));
  EXPECT_FALSE(deadlineTimer->Cancel(first));
  EXPECT_FALSE(durationTimer->Cancel(second));
}

TEST(ThreadTimerFactory, DestroyingTheFactoryFromItsOwnCallbackIsAllowed) {
  Recorder recorder;
  auto factory = std::make_unique<ThreadTimerFactory>();
  const auto timer = factory->CreateSteadyDeadlineTimer();
  recorder.Start(*timer, SteadyNow() + 1h, 1);
  timer->Start(
      SteadyNow(),
      [&] {
        factory.reset();  // the pending start completes here, on the worker
        recorder.Add(0, Reason::FirstOutcome);
      },
      nullptr);
  ASSERT_TRUE(recorder.WaitFor(2));
  const auto completions = recorder.Completions();
  EXPECT_EQ(completions[0].tag, 1);
  EXPECT_EQ(completions[0].reason, Reason::SecondOutcome);
  EXPECT_EQ(completions[1].tag, 0);
  EXPECT_EQ(completions[0].thread, completions[1].thread);
  EXPECT_NE(completions[0].thread, std::this_thread::get_id());
}

// An empty completion callback takes part like any other start: it is
// pending, can be cancelled, keeps its place in the order and completes with
// nothing to run, whoever completes it.
TEST(ThreadTimerFactory, EmptyCompletionIsAcceptedAndCompletesWithNothingToRun) {
  Recorder recorder;
  auto factory = std::make_unique<SettableClockFactory>();
  const auto steady = factory->CreateSteadyDeadlineTimer();  // a manual clock, polled
  const auto duration = factory->CreateDurationTimer();
  auto doomed = factory->CreateDurationTimer();
  const TimePoint due = factory->steady->Now() + 1ms;
  TimerId* expiring = steady->StartWithReason(due, {});
  TimerId* cancelled = duration->StartWithReason(1h, {});
  doomed->StartWithReason(1h, {});
  ASSERT_NE(expiring, nullptr);
  EXPECT_TRUE(steady->IsPending(expiring));
  EXPECT_TRUE(duration->Cancel(cancelled));
  doomed.reset();
  duration->StartWithReason(Duration(0), {});
  recorder.Start(*steady, due, 1);  // after the empty one, at the same time
  factory->steady->Advance(1h);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(steady->IsPending(expiring));
  duration->StartWithReason(1h, {});  // completed by the factory's destructor
  factory.reset();
  steady->StartWithReason(SteadyNow(), {});  // completed at once: no worker left
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].reason, Reason::FirstOutcome);
}

// Each round: the cancellations queued so far, in Cancel order, then the
// starts found due, furthest past their time first, equally late ones in
// start order, whatever their clocks.
TEST(ThreadTimerFactory, EachRoundRunsCancellationsInCancelOrderThenDueStartsLatestFirst) {
  Recorder recorder;
  SettableClockFactory factory;
  const auto manual = factory.CreateSteadyDeadlineTimer();
  const auto wall = factory.CreateSystemDeadlineTimer();
  const auto real = factory.CreateDeadlineTimer(std::make_shared<SteadyClock>());
  const auto duration = factory.CreateDurationTimer();
  WorkerGate gate;
  ASSERT_TRUE(gate.Hold(*duration));
  const TimePoint steady = factory.steady->Now();
  const TimePoint system = factory.wall->Now();
  TimerId* cancelledSecond = recorder.Start(*duration, 1h, 11);
  recorder.Start(*wall, system + 10ms, 4);   // on time: last
  recorder.Start(*manual, steady + 5ms, 2);  // 5 ms late
  TimerId* cancelledFirst = recorder.Start(*duration, 1h, 10);
  recorder.Start(*wall, system + 5ms, 3);      // as late, started after
  recorder.Start(*real, SteadyNow() - 1h, 1);  // an hour late: first of the due
  EXPECT_TRUE(duration->Cancel(cancelledFirst));
  EXPECT_TRUE(duration->Cancel(cancelledSecond));
  factory.steady->Advance(10ms);
  factory.wall->Advance(10ms);
  gate.Open();
  ASSERT_TRUE(recorder.WaitFor(6));
  std::vector<int> tags;
  for (const auto& completion : recorder.Completions()) tags.push_back(completion.tag);
  EXPECT_EQ(tags, (std::vector<int>{10, 11, 1, 2, 3, 4}));
}

// Every SystemClock reads the same clock: one queue, read once a round.
TEST(ThreadTimerFactory, SystemClocksOfTheirOwnDueAtOneInstantCompleteInStartOrder) {
  Recorder recorder;
  ThreadTimerFactory factory;
  const auto duration = factory.CreateDurationTimer();
  WorkerGate gate;
  ASSERT_TRUE(gate.Hold(*duration));
  const TimePoint due = SystemClock().Now() - 1s;
  constexpr int kTimers = 200;
  std::vector<std::shared_ptr<IDeadlineTimer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(factory.CreateDeadlineTimer(std::make_shared<SystemClock>()));
    recorder.Start(*timers.back(), due, i);
  }
  gate.Open();
  ASSERT_TRUE(recorder.WaitFor(kTimers));
  const auto completions = recorder.Completions();
  for (int i = 0; i < kTimers; ++i) ASSERT_EQ(completions[i].tag, i);
}

// SystemClock deadlines a few milliseconds out, with a poll interval of an
// hour: the worker must wake for them by itself (on the wall clock's alarm
// where there is one, else at the time its reading predicts), never early.
TEST(ThreadTimerFactory, SystemClockDeadlinesNeedNoPolling) {
  ThreadTimerFactory factory(ThreadTimerFactory::Options{1h, nullptr});
  const auto timer = factory.CreateSystemDeadlineTimer();
  std::atomic<int> onTime{0};
  std::atomic<int> done{0};
  constexpr int kStarts = 3;
  for (int i = 0; i < kStarts; ++i) {
    const TimePoint deadline = SystemClock().Now() + Duration(2000 * (i + 1));
    timer->Start(
        deadline,
        [&, deadline] {
          if (SystemClock().Now() >= deadline) ++onTime;
          ++done;
        },
        nullptr);
  }
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (done.load() < kStarts && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), kStarts);
  EXPECT_EQ(onTime.load(), kStarts);
}

// The commonest pattern: an object owns its timer and its callbacks capture
// `this`. What the callbacks touch records where they ran.
struct OwnerProbe {
  std::atomic<bool> entered{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> returned{false};
  std::atomic<int> completions{0};
  std::atomic<int> onDestroyingThread{0};
};

class Owner {
 public:
  Owner(ThreadTimerFactory& factory, OwnerProbe& probe)
      : probe_(probe), timer_(factory.CreateDurationTimer()) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { probe_.destroying = true; }  // before timer_ goes

  TimerId* Start(Duration delay) {
    return timer_->Start(
        delay, [this] { Record(); }, [this] { Record(); });
  }
  bool Cancel(TimerId* id) { return timer_->Cancel(id); }

  // Starts a callback that runs until the owner is being destroyed, and a
  // little longer: a destructor that did not wait for it would return first.
  void StartLingering() {
    timer_->Start(
        Duration(0),
        [this] {
          probe_.entered = true;
          AwaitFlag(probe_.destroying);
          std::this_thread::sleep_for(5ms);
          Record();
          probe_.returned = true;
        },
        nullptr);
  }

 private:
  void Record() {
    threads_.push_back(std::this_thread::get_id());  // unguarded: one at a time
    ++probe_.completions;
  }

  OwnerProbe& probe_;
  std::vector<std::thread::id> threads_;
  std::shared_ptr<IDurationTimer> timer_;  // last: destroyed first
};

TEST(ThreadTimerFactory, DestroyingATimerWaitsForItsRunningCallbackAndCompletesTheRestHere) {
  ThreadTimerFactory factory;
  OwnerProbe probe;
  auto owner = std::make_unique<Owner>(factory, probe);
  owner->StartLingering();
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!probe.entered.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(probe.entered.load());
  // The worker is busy: this cancellation's SecondOutcome waits for it.
  EXPECT_TRUE(owner->Cancel(owner->Start(1h)));
  owner->Start(1h);
  owner.reset();
  EXPECT_TRUE(probe.returned.load());
  EXPECT_EQ(probe.completions.load(), 3);
}

// Owners on several threads start, cancel and are destroyed while the worker
// delivers their starts: after each destruction every start has completed.
TEST(ThreadTimerFactory, OwnersDestroyedWhileTheirStartsAreDueLeaveNothingToRunLater) {
  ThreadTimerFactory factory;
  constexpr int kThreads = 4;
  const int rounds = RUNNING_ON_VALGRIND ? 50 : 300;
  std::atomic<int> late{0};
  auto run = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayUs(0, 50);
    std::uniform_int_distribution<int> starts(1, 4);
    for (int i = 0; i < rounds; ++i) {
      OwnerProbe probe;
      auto owner = std::make_unique<Owner>(factory, probe);
      const int count = starts(random);
      for (int k = 0; k < count; ++k) {
        TimerId* id = owner->Start(Duration(delayUs(random)));
        if (k % 2 == 1) owner->Cancel(id);
      }
      owner.reset();  // races the worker delivering them
      if (probe.completions.load() != count) ++late;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(run, t + 1);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(late.load(), 0);
}

// Destroying the factory from another thread while a callback runs: the
// callback returns first, then what is left completes on this thread,
// cancellations first.
TEST(ThreadTimerFactory, DestroyingTheFactoryWaitsForTheWorkerAndCompletesTheRestHere) {
  Recorder recorder;
  auto factory = std::make_unique<ThreadTimerFactory>();
  const auto duration = factory->CreateDurationTimer();
  std::atomic<bool> destroying{false};
  std::atomic<bool> returned{false};
  WorkerGate gate;
  duration->Start(
      Duration(0),
      [&] {
        gate.Callback()();  // entered; opened at once below
        AwaitFlag(destroying);
        std::this_thread::sleep_for(5ms);
        returned = true;
      },
      nullptr);
  ASSERT_TRUE(gate.WaitEntered());
  gate.Open();
  recorder.Start(*duration, 1h, 2);
  EXPECT_TRUE(duration->Cancel(recorder.Start(*duration, 1h, 1)));
  destroying = true;
  factory.reset();
  EXPECT_TRUE(returned.load());
  const auto completions = recorder.Completions();
  ASSERT_EQ(completions.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(completions[i].tag, i + 1);
    EXPECT_EQ(completions[i].reason, Reason::SecondOutcome);
    EXPECT_EQ(completions[i].thread, std::this_thread::get_id());
  }
}

// The order of a teardown, which ThreadTimerFactory.h fixes (the contract
// leaves it open; that each start stays pending until its own callback
// begins is the conformance kit's TeardownKeepsEachStartPendingUntilItsCallbackBegins):
// a callback's Cancel wins against a sibling not yet run, which then
// completes once, among the cancellations in Cancel order, before the
// remaining pending starts, on polled and unpolled clocks. The worker is held
// meanwhile, so that the cancellations stay queued; the timer
// goes on this thread, the factory inside the callback that holds the worker.
TEST(ThreadTimerFactory, TeardownKeepsEachStartPendingUntilItsCallbackBegins) {
  using Callback = std::function<void()>;
  for (const bool wholeFactory : {false, true}) {
    for (const bool polled : {false, true}) {
      SCOPED_TRACE(std::string(wholeFactory ? "factory" : "timer") + (polled ? ", polled" : ""));
      Recorder recorder;
      auto factory = std::make_unique<SettableClockFactory>();
      std::shared_ptr<ITimer> timer;
      std::function<TimerId*(Callback, Callback)> start;
      if (polled) {
        auto deadline = factory->CreateSteadyDeadlineTimer();  // a manual clock
        const TimePoint at = factory->steady->Now() + 1h;
        start = [deadline = deadline.get(), at](Callback first, Callback second) {
          return deadline->Start(at, std::move(first), std::move(second));
        };
        timer = std::move(deadline);
      } else {
        auto duration = factory->CreateDurationTimer();
        start = [duration = duration.get()](Callback first, Callback second) {
          return duration->Start(1h, std::move(first), std::move(second));
        };
        timer = std::move(duration);
      }
      // Reached while the timer is destroyed, when `timer` is null already.
      ITimer* const raw = timer.get();
      WorkerGate gate;
      std::thread::id destroyer;
      const auto holder = factory->CreateDurationTimer();
      holder->Start(
          Duration(0),
          [&] {
            gate.Callback()();
            if (!wholeFactory) return;
            destroyer = std::this_thread::get_id();
            factory.reset();
          },
          nullptr);
      ASSERT_TRUE(gate.WaitEntered());
      constexpr int kStarts = 6;
      std::vector<TimerId*> ids(kStarts, nullptr);
      std::vector<std::string> seen;  // written on the destroying thread only
      const auto say = [&](bool yes, const char* what, int tag) {
        seen.push_back(std::string(yes ? "" : "not ") + what + " " + std::to_string(tag));
      };
      // What each start's SecondOutcome does before it is recorded.
      const std::vector<std::function<void()>> probes = {
          [&] { say(raw->Cancel(ids[4]), "won", 4); },
          nullptr,
          [&] {
            say(raw->IsPending(ids[5]), "pending", 5);
            say(raw->Cancel(ids[5]), "won", 5);
            say(raw->IsPending(ids[5]), "pending", 5);
            say(raw->Cancel(ids[1]), "won", 1);
          },
          nullptr,
          nullptr,
          nullptr,
      };
      for (int tag = 0; tag < kStarts; ++tag) {
        ids[tag] = start([&recorder, tag] { recorder.Add(tag, Reason::FirstOutcome); },
                         [&recorder, &probes, tag] {
                           if (probes[tag]) probes[tag]();
                           recorder.Add(tag, Reason::SecondOutcome);
                         });
      }
      EXPECT_TRUE(timer->Cancel(ids[0]));
      EXPECT_TRUE(timer->Cancel(ids[1]));
      if (!wholeFactory) {
        destroyer = std::this_thread::get_id();
        timer.reset();
      }
      gate.Open();
      ASSERT_TRUE(recorder.WaitFor(kStarts));
      EXPECT_EQ(seen, (std::vector<std::string>{"won 4", "pending 5", "won 5", "not pending 5",
                                                "not won 1"}));
      std::vector<int> tags;
      for (const auto& completion : recorder.Completions()) {
        tags.push_back(completion.tag);
        EXPECT_EQ(completion.reason, Reason::SecondOutcome);
        EXPECT_EQ(completion.thread, destroyer);
      }
      EXPECT_EQ(tags, (std::vector<int>{0, 1, 4, 2, 5, 3}));
    }
  }
}

TEST(ThreadTimerFactory, DeadlineTimerKeepsItsClockAliveAndNeedsOne) {
  ThreadTimerFactory factory;
  auto clock = std::make_shared<ManualSystemClock>();
  const std::weak_ptr<ManualSystemClock> watch = clock;
  auto timer = factory.CreateDeadlineTimer(clock);
  clock.reset();
  EXPECT_FALSE(watch.expired());
  timer.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_THROW(factory.CreateDeadlineTimer(nullptr), std::invalid_argument);
}

// An ISteadyClock other than SteadyClock is read, not trusted to be the
// standard steady clock; overriding the clock creator reaches the timers.
TEST(ThreadTimerFactory, OverriddenSteadyClockIsPolledAndDrivesTheTimer) {
  Recorder recorder;
  SettableClockFactory factory;
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const TimePoint deadline = factory.steady->Now() + 1h;
  std::atomic<bool> onTime{false};
  timer->Start(
      deadline,
      [&] {
        onTime = factory.steady->Now() >= deadline;
        recorder.Add(0, Reason::FirstOutcome);
      },
      nullptr);
  factory.steady->Advance(1h - 1us);
  std::this_thread::sleep_for(3ms);
  EXPECT_TRUE(recorder.Completions().empty());
  factory.steady->Advance(1us);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(onTime.load());
}

TEST(ThreadTimerFactory, WallClockSetForwardOrBackIsNoticed) {
  Recorder recorder;
  SettableClockFactory factory;
  const auto timer = factory.CreateSystemDeadlineTimer();
  const auto& wall = *factory.wall;
  const TimePoint start = wall.Now();
  std::atomic<int> early{0};
  auto startAt = [&](TimePoint deadline, int tag) {
    return timer->Start(
        deadline,
        [&, deadline, tag] {
          if (wall.Now() < deadline) ++early;
          recorder.Add(tag, Reason::FirstOutcome);
        },
        nullptr);
  };
  startAt(start - 1s, 0);  // already past: completes promptly
  ASSERT_TRUE(recorder.WaitFor(1));

  startAt(start + 1h, 1);
  factory.wall->Set(start + 2h);  // set forward past the deadline
  ASSERT_TRUE(recorder.WaitFor(2));

  const TimePoint deadline = wall.Now() + 10ms;
  startAt(deadline, 2);
  factory.wall->Set(deadline - 24h);  // set back: ten real milliseconds do not reach it
  std::this_thread::sleep_for(15ms);
  EXPECT_EQ(recorder.Completions().size(), 2u);
  factory.wall->Set(deadline);
  ASSERT_TRUE(recorder.WaitFor(3));
  EXPECT_EQ(early.load(), 0);
}

// A clock that may be set either way and can hold the worker inside a
// reading: a held Now has taken its value and waits for Release, so that what
// a test does meanwhile happens between the reading and its use.
class HeldReadingClock final : public IClock {
 public:
  explicit HeldReadingClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

  TimePoint Now() const override {
    const TimePoint reading(Duration(now_.load()));
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_) {
      armed_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [this] { return !held_; });
      held_ = false;
    }
    return reading;
  }

  void Set(TimePoint time) { now_.store(time.time_since_epoch().count()); }
  // The next Now holds.
  void HoldNextReading() {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  // Whether a Now is held, within the patience.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return held_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::atomic<std::int64_t> now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
};

// The worker reads a polled clock without its lock. A start accepted after
// that reading was taken is not judged by it: had the clock been set back
// meanwhile, the old reading would pass a deadline that the clock has not
// reached. Here a start is accepted during every reading, each after the
// clock was set back again: however often the worker reads again, none fires
// early.
TEST(ThreadTimerFactory, StartsDuringEveryReadingAreNeverFiredEarly) {
  Recorder recorder;
  ThreadTimerFactory factory(ThreadTimerFactory::Options{1ms, nullptr});
  const TimePoint start(Duration(1'000'000));
  const auto clock = std::make_shared<HeldReadingClock>(start);
  const auto timer = factory.CreateDeadlineTimer(clock);
  recorder.Start(*timer, start + 1h, -1);  // keeps the clock polled

  constexpr int kStarts = 12;
  std::vector<TimerId*> ids;
  clock->HoldNextReading();
  for (int k = 0; k < kStarts; ++k) {
    // The held reading is start - 400k us; the clock goes back another 400
    // us, and the new start is due 200 us before the held reading.
    ASSERT_TRUE(clock->WaitHeld());
    EXPECT_TRUE(recorder.Completions().empty()) << k;
    clock->Set(start - 400us * (k + 1));
    ids.push_back(recorder.Start(*timer, start - 400us * (k + 1) + 200us, k));
    if (k + 1 < kStarts) clock->HoldNextReading();
    clock->Release();
  }
  for (TimerId* id : ids) EXPECT_TRUE(timer->IsPending(id));
  // Every start is 200 us ahead of the clock: once the clock reaches the
  // latest deadline they all complete, the one furthest past first.
  clock->Set(start - 200us);
  ASSERT_TRUE(recorder.WaitFor(kStarts));
  const auto completions = recorder.Completions();
  for (int k = 0; k < kStarts; ++k) {
    EXPECT_EQ(completions[static_cast<std::size_t>(k)].tag, kStarts - 1 - k);
    EXPECT_EQ(completions[static_cast<std::size_t>(k)].reason, Reason::FirstOutcome);
  }
}

TEST(ThreadTimerFactory, ExceptionFromACallbackGoesToTheHandlerAndTheWorkerGoesOn) {
  Recorder recorder;
  std::mutex mutex;
  std::vector<std::string> caught;
  ThreadTimerFactory::Options options;
  options.onCallbackException = [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      const std::lock_guard<std::mutex> lock(mutex);
      caught.emplace_back(e.what());
    }
  };
  ThreadTimerFactory factory(options);
  const auto timer = factory.CreateDurationTimer();
  timer->Start(
      Duration(0), [] { throw std::runtime_error("boom"); }, nullptr);
  recorder.Start(*timer, 1ms, 1);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Completions()[0].reason, Reason::FirstOutcome);
  // Also on the thread that destroys a timer.
  auto doomed = factory.CreateDurationTimer();
  doomed->Start(1h, nullptr, [] { throw std::runtime_error("on teardown"); });
  doomed.reset();
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(caught, (std::vector<std::string>{"boom", "on teardown"}));
}

// A polled clock whose Now throws.
class BrokenClock final : public IClock {
 public:
  TimePoint Now() const override { throw std::runtime_error("clock broken"); }
};

TEST(ThreadTimerFactory, ExceptionFromAPolledClockGoesToTheHandler) {
  Recorder recorder;
  std::atomic<int> caught{0};
  ThreadTimerFactory::Options options;
  options.pollInterval = 1ms;
  options.onCallbackException = [&](std::exception_ptr) { ++caught; };
  ThreadTimerFactory factory(options);
  const auto broken = factory.CreateDeadlineTimer(std::make_shared<BrokenClock>());
  const auto steady = factory.CreateSteadyDeadlineTimer();
  recorder.Start(*broken, TimePoint(), 0);
  recorder.Start(*steady, SteadyNow(), 1);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Completions()[0].tag, 1);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (caught.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GT(caught.load(), 0);
  EXPECT_EQ(recorder.Completions().size(), 1u);  // never reached on its clock
}

TEST(ThreadTimerFactoryDeathTest, ExceptionWithoutAHandlerTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadTimerFactory factory;
        const auto timer = factory.CreateDurationTimer();
        timer->Start(
            Duration(0), [] { throw std::runtime_error("boom"); }, nullptr);
        std::this_thread::sleep_for(kPatience);
      },
      "");
}

TEST(ThreadTimerFactory, NonPositivePollIntervalIsRejected) {
  for (const auto interval : {std::chrono::microseconds(0), std::chrono::microseconds(-1),
                              std::chrono::microseconds::min()}) {
    EXPECT_THROW(ThreadTimerFactory(ThreadTimerFactory::Options{interval, nullptr}),
                 std::invalid_argument);
  }
}

// Starts per thread of the stress test; fewer under valgrind or when
// QUORIN_TIME_SERVICE_STRESS_STARTS says so.
int StressStartsPerThread() {
  if (const char* value = std::getenv("QUORIN_TIME_SERVICE_STRESS_STARTS")) {
    return std::max(1, std::atoi(value));
  }
  return RUNNING_ON_VALGRIND ? 500 : 10000;
}

// Eight threads start timers with deadlines over 0-20 ms; each cancels about
// a third of its neighbour's starts at moments set by how far the threads
// have got. Once every deadline has passed, each start that was not
// cancelled must have completed with FirstOutcome; the factory goes last.
TEST(ThreadTimerFactory, StressEveryStartCompletesOnceWithTheRightReason) {
  constexpr int kThreads = 8;
  const int perThread = StressStartsPerThread();
  struct Record {
    ITimer* timer = nullptr;
    std::atomic<TimerId*> id{nullptr};
    std::int64_t earliestNs = 0;  // on the standard steady clock
    bool toCancel = false;
    std::atomic<int> cancelResult{-1};
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<bool> early{false};
  };
  std::vector<std::vector<Record>> records(kThreads);
  for (auto& row : records) row = std::vector<Record>(static_cast<std::size_t>(perThread));
  std::atomic<int> published[kThreads] = {};

  auto factory = std::make_unique<ThreadTimerFactory>();
  const std::shared_ptr<IDeadlineTimer> deadlineTimer = factory->CreateSteadyDeadlineTimer();
  const std::shared_ptr<IDurationTimer> durationTimer = factory->CreateDurationTimer();
  const auto nowNs = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };

  auto run = [&](int self) {
    std::mt19937 random(static_cast<unsigned>(self) + 1);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    std::uniform_int_distribution<int> oneInThree(0, 2);
    std::uniform_int_distribution<int> stride(0, 3);
    const int neighbour = (self + 1) % kThreads;
    int cursor = 0;
    auto cancelUpTo = [&](int end) {
      for (; cursor < end; ++cursor) {
        Record& r = records[neighbour][cursor];
        if (r.toCancel) r.cancelResult = r.timer->Cancel(r.id.load()) ? 1 : 0;
      }
    };
    for (int i = 0; i < perThread; ++i) {
      Record& r = records[self][i];
      // The first start of each thread waits long enough to be cancelled
      // however slowly the threads run (valgrind serialises them).
      r.toCancel = oneInThree(random) == 0 || i == 0;
      Duration delay(delayUs(random));
      if (i == 0) delay = 1h;
      auto onFirst = [&r, &nowNs] {
        if (nowNs() < r.earliestNs) r.early = true;
        ++r.first;
      };
      auto onSecond = [&r] { ++r.second; };
      if (self % 2 == 0) {
        r.timer = deadlineTimer.get();
        const TimePoint deadline = SteadyNow() + delay;
        r.earliestNs = deadline.time_since_epoch().count() * 1000;
        r.id = deadlineTimer->Start(deadline, onFirst, onSecond);
      } else {
        r.timer = durationTimer.get();
        r.earliestNs = nowNs() + std::chrono::nanoseconds(delay).count();
        r.id = durationTimer->Start(delay, onFirst, onSecond);
      }
      published[self].store(i + 1);
      cancelUpTo(std::min(published[neighbour].load(), cursor + stride(random)));
    }
    while (published[neighbour].load() < perThread) std::this_thread::yield();
    cancelUpTo(perThread);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
  for (auto& thread : threads) thread.join();
  // Every deadline has passed, or soon will: the worker completes every start
  // that was not cancelled before the factory goes.
  const auto allExpired = [&] {
    for (const auto& row : records) {
      for (const Record& r : row) {
        if (r.cancelResult.load() != 1 && r.first.load() == 0) return false;
      }
    }
    return true;
  };
  const auto patience = std::chrono::steady_clock::now() + kPatience;
  while (!allExpired() && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(1ms);
  }
  factory.reset();

  int cancelsWon = 0;
  for (const auto& row : records) {
    for (const Record& r : row) {
      ASSERT_EQ(r.first.load() + r.second.load(), 1);
      ASSERT_FALSE(r.early.load());
      ASSERT_FALSE(r.timer->IsPending(r.id.load()));
      if (r.cancelResult.load() == 1) {
        ++cancelsWon;
        ASSERT_EQ(r.second.load(), 1);
      } else {
        // Lost against expiry, or never cancelled: its deadline passed.
        ASSERT_EQ(r.first.load(), 1);
      }
    }
  }
  EXPECT_GT(cancelsWon, 0);
}

}  // namespace
