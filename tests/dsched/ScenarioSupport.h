// ScenarioSupport.h: what the deterministic-schedule scenarios of the timer
// service share: a factory and a timer over the scheduled engine, a ledger
// that checks the timer contract as the run goes, and the loop over seeds.
//
// The factory and the timer do what ThreadTimerFactory and its timers do
// (ThreadTimerFactory.cpp) with the engine's own calls, the worker on a
// scheduled thread: the public factory starts a std::thread that a schedule
// cannot join. Each run has its own slab of nodes (ServiceSlab()), so that a
// run replays alike alone or after other runs.
//
// The ledger's checks, by the contract's points (include/time/Timer.h):
//   1. every accepted start completes exactly once; FirstOutcome never
//      before its due time on the virtual clock, after no Cancel that won,
//      and on its own factory's worker;
//   2. Cancel is true only while the callback has not begun, at most once,
//      and then the start completes with SecondOutcome; no callback runs
//      inside Cancel; IsPending is false once the callback began or a Cancel
//      won; a SecondOutcome comes only after a Cancel won or a teardown
//      began;
//   3. when a timer's or a factory's destructor returns, its starts accepted
//      before it began have completed and none of their callbacks runs on
//      another thread, nor runs later;
//   4. an accepted start's id is not null and not that of another pending
//      start.
//
// Threads: scheduled threads only, one at a time; the ledger needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time/Timer.h>

#include "DeterministicSchedule.h"
#include "ServiceEngine.h"

namespace Quorin::Time::Dsched {

using Engine = Service::Detail::ServiceEngine;
using Service::Detail::TimerCore;

constexpr std::int64_t kMillis = 1'000'000;  // virtual nanoseconds

class Ledger {
 public:
  struct Start {
    TimerId* id = nullptr;
    std::int64_t due = 0;
    int factory = 0;
    int timer = 0;
    bool accepted = false;  // Start returned
    int completions = 0;
    ITimer::FinishReason reason = ITimer::FinishReason::FirstOutcome;
    bool cancelWon = false;
    bool teardownBegun = false;  // when it completed with SecondOutcome
    bool running = false;
    std::thread::id runningOn;
  };
  struct FactoryRecord {
    std::thread::id worker;
    bool stopping = false;
    bool gone = false;
  };
  struct TimerRecord {
    int factory = 0;
    bool retiring = false;
    bool gone = false;
  };

  void Violation(const std::string& what);
  const std::vector<std::string>& Violations() const noexcept { return violations_; }
  // The end of a run: every accepted start completed once.
  void CheckAllCompleted();

  std::vector<Start> starts;
  std::vector<FactoryRecord> factories;
  std::vector<TimerRecord> timers;

 private:
  std::vector<std::string> violations_;
};

// The run's ledger (one run at a time).
Ledger& CurrentLedger();

class TestFactory {
 public:
  // Who drives the engine: a worker as ThreadTimerFactory's (Run), or a loop
  // thread as an application's with LoopTimerFactory: RunDue, then a wait
  // until TimeUntilDue or the factory's wake.
  enum class Driver { kWorker, kLoop };

  // `betweenRounds` (a loop's only): runs on the loop thread after each
  // RunDue, before it asks TimeUntilDue, as an application's handlers do.
  explicit TestFactory(Driver driver = Driver::kWorker,
                       std::function<void()> betweenRounds = nullptr);
  TestFactory(const TestFactory&) = delete;
  TestFactory& operator=(const TestFactory&) = delete;
  // As ~ThreadTimerFactory: stop, join the worker (or, on it, leave it),
  // drain; as ~LoopTimerFactory for a loop: stop, wait for a RunDue on
  // another thread, drain, then end the loop thread. Then checks point 3.
  ~TestFactory();

  const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }
  int number() const noexcept { return number_; }

 private:
  // The loop thread's wait, shared with the engine's wake (which may be
  // called after the factory is gone, by a timer that outlives it).
  struct LoopWait {
    Service::Detail::Mutex mutex;
    Service::Detail::CondVar changed;
    bool woken = false;
    bool stop = false;
  };

  int number_;
  std::shared_ptr<LoopWait> loopWait_;
  std::shared_ptr<Engine> engine_;
  Thread worker_;  // the worker, or the loop thread
};

class TestTimer {
 public:
  // A timer of `factory`; it may outlive the factory. Steady: a duration
  // timer. Polled: a deadline timer on a clock that reads the virtual clock
  // in microseconds, which the engine polls.
  enum class Clocking { kSteady, kPolled };
  explicit TestTimer(const TestFactory& factory, Clocking clocking = Clocking::kSteady);
  TestTimer(const TestTimer&) = delete;
  TestTimer& operator=(const TestTimer&) = delete;
  // As a service timer's destructor: Retire; then checks point 3.
  ~TestTimer();

  // Starts a duration of `delay` virtual ns (polled: a deadline that far
  // ahead, in whole microseconds); `then` runs inside the completion after
  // the checks. Returns the start's number in the ledger.
  int Start(std::int64_t delay, std::function<void(ITimer::FinishReason)> then = nullptr);
  // On start number `start` (false without calling the engine if that start
  // has no id yet).
  bool Cancel(int start);
  bool IsPending(int start) const;
  int number() const noexcept { return number_; }

 private:
  int number_;
  int factory_;
  std::shared_ptr<Engine> engine_;
  TimerCore core_;
};

// The loop over seeds of one scenario: QUORIN_DSCHED_SEED=N runs seed N
// alone (and prints its trace); otherwise QUORIN_DSCHED_SEEDS seeds from
// QUORIN_DSCHED_FIRST_SEED (default 1), for at most QUORIN_DSCHED_SECONDS
// if set. The default count is the build's (QUORIN_DSCHED_DEFAULT_SEEDS:
// thousands natively, fewer under sanitizers and emulators), a hundredth of
// it under valgrind; a scenario whose runs are long takes 1/`share` of it.
// `scenario` runs on the schedule's thread 1; thread 0 only waits for the
// others. Stops at the first seed that breaks the contract
// (QUORIN_DSCHED_KEEP_GOING=1: reports all), with ADD_FAILURE naming it and
// its replay command.
void RunSeeds(const std::function<void(Schedule&)>& scenario, std::uint64_t share = 1);

// One run of `scenario` on `seed`: the violations found, the trace hash and
// the step count (for the replay test).
struct RunResult {
  std::vector<std::string> violations;
  std::uint64_t trace = 0;
  std::uint64_t steps = 0;
  std::int64_t elapsed = 0;  // virtual ns
};
RunResult RunOne(const std::function<void(Schedule&)>& scenario, std::uint64_t seed);

// A number in [low, high) drawn from the schedule (a delay in ns, say).
std::int64_t DrawDelay(Schedule& schedule, std::int64_t low, std::int64_t high);
// Passes a number of scheduling points drawn in [0, most): spreads a thread's
// next call over the other threads' steps, in steps rather than time.
void Spin(Schedule& schedule, std::uint64_t most);

}  // namespace Quorin::Time::Dsched
