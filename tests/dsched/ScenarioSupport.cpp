/*
 * Runs a scenario over many seeds and checks the timer contract as it goes. RunOne points two
 * file-level pointers at a fresh ledger and node slab, runs the scenario on a scheduled thread and
 * gathers the violations, trace and step count; RunSeeds repeats this and turns violations into
 * test failures. TestTimer and TestFactory pass calls to the engine and note starts, won cancels
 * and teardowns in the ledger, against which the completions are judged. Since they reach the
 * ledger through its pointer, they must be made and destroyed inside a run.
 */
#include "ScenarioSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#if defined(__linux__)
#include <unistd.h>
#endif

#include "TimerSlab.h"

namespace Quorin::Time::Service::Detail {

namespace {
// Owned by RunOne, which clears this pointer only after the slab's destructor has finished.
TimerSlab* runSlab = nullptr;
}  // namespace

// The scheduled build's slab: one per run (RunOne), so that no run sees the
// nodes, generations or free list that an earlier run left.
TimerSlab& ServiceSlab() {
  if (runSlab == nullptr) {
    std::fprintf(stderr, "dsched: the engine is used outside a run\n");
    std::abort();
  }
  return *runSlab;
}

}  // namespace Quorin::Time::Service::Detail

namespace Quorin::Time::Dsched {

namespace {

using Reason = ITimer::FinishReason;

// Points at the Ledger on RunOne's stack and is null between runs, so callbacks and destructors
// that use it must finish before RunOne ends.
Ledger* ledger = nullptr;
// Set around an engine call during which no callback of the caller's may run.
thread_local bool insideCancel = false;

// An unset and an empty variable both give `otherwise`. strtoull reads the leading decimal digits
// and gives 0 if there are none: "12x" is 12, "abc" is 0.
std::uint64_t EnvNumber(const char* name, std::uint64_t otherwise) {
  const char* const text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtoull(text, nullptr, 10);
}

// Whether the process runs under valgrind (its preload library is in place).
bool UnderValgrind() {
  const char* const preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos;
}

std::string SelfPath() {
#if defined(__linux__)
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating null, so the string is built from the returned length; a
  // failure (-1) falls through to the fixed name.
  if (length > 0) return std::string(path, static_cast<std::size_t>(length));
#endif
  return "quorin_time_dsched_tests";
}

std::string ReplayCommand(std::uint64_t seed) {
  const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      test == nullptr ? "*" : std::string(test->test_suite_name()) + "." + test->name();
  return "QUORIN_DSCHED_SEED=" + std::to_string(seed) + " " + SelfPath() + " --gtest_filter='" +
         name + "'";
}

std::string Describe(int start) {
  const Ledger::Start& s = ledger->starts[static_cast<std::size_t>(start)];
  return "start #" + std::to_string(start) + " (timer " + std::to_string(s.timer) + ", factory " +
         std::to_string(s.factory) + ")";
}

// Runs at the start of a completion, before the caller's own callback: it judges the outcome
// against the record and marks the start as running. The wrapper made in TestTimer::Start clears
// that mark afterwards.
void Complete(int number, Reason reason) {
  Ledger& book = *ledger;
  Ledger::Start& start = book.starts[static_cast<std::size_t>(number)];
  const std::string who = Describe(number);
  // The flag is per thread, so only a callback on the thread that is itself inside Cancel counts;
  // one on the worker during another thread's Cancel is allowed.
  if (insideCancel) book.Violation(who + ": its callback runs inside Cancel");
  if (book.timers[static_cast<std::size_t>(start.timer)].gone) {
    book.Violation(who + ": its callback runs after its timer's destructor returned");
  }
  if (++start.completions > 1) book.Violation(who + ": completed twice");
  start.reason = reason;
  const std::thread::id self = std::this_thread::get_id();
  if (reason == Reason::FirstOutcome) {
    if (start.cancelWon) book.Violation(who + ": FirstOutcome after a Cancel won");
    const std::int64_t now = Now();
    if (now < start.due) {
      book.Violation(who + ": FirstOutcome " + std::to_string(start.due - now) + " ns early");
    }
    if (self != book.factories[static_cast<std::size_t>(start.factory)].worker) {
      book.Violation(who + ": FirstOutcome on a thread other than its factory's worker");
    }
  } else {
    // A Cancel that wins may see its SecondOutcome run on the worker before
    // it returns: whether one won is checked at the end of the run.
    start.teardownBegun = book.timers[static_cast<std::size_t>(start.timer)].retiring ||
                          book.factories[static_cast<std::size_t>(start.factory)].stopping;
  }
  start.running = true;
  start.runningOn = self;
}

// Starts of `pick` accepted before `accepted` was noted: completed, and
// none runs on another thread.
void CheckTeardown(const std::vector<bool>& accepted, const std::function<bool(int)>& pick,
                   const std::string& what) {
  Ledger& book = *ledger;
  const std::thread::id self = std::this_thread::get_id();
  // Starts are only appended, so index n still names the same start as in the snapshot; those
  // added during the teardown lie past its end and are not examined.
  for (std::size_t n = 0; n < accepted.size(); ++n) {
    const Ledger::Start& start = book.starts[n];
    if (!pick(static_cast<int>(n))) continue;
    // A start whose engine call had not returned at the snapshot need not have completed, but the
    // check below for a running callback still covers it.
    if (accepted[n] && start.completions == 0) {
      book.Violation(Describe(static_cast<int>(n)) + ": not completed when " + what + " returned");
    }
    // A callback on this very thread is the one destroying the object, so it cannot have finished
    // yet.
    if (start.running && start.runningOn != self) {
      book.Violation(Describe(static_cast<int>(n)) + ": its callback still runs when " + what +
                     " returned");
    }
  }
}

// Copies the accepted flags, indexed by start number. The destructors take this before they call
// the engine, so a start accepted during the teardown is not required to have completed.
std::vector<bool> AcceptedNow() {
  std::vector<bool> accepted;
  for (const Ledger::Start& start : ledger->starts) accepted.push_back(start.accepted);
  return accepted;
}

}  // namespace

void Ledger::Violation(const std::string& what) {
  // Only the first eight messages are kept; the verdict is unaffected, since RunSeeds asks only
  // whether the list is empty.
  constexpr std::size_t kKept = 8;
  if (violations_.size() < kKept)
    violations_.push_back(what + " (at +" + std::to_string(Now() - Schedule::kStartTime) + " ns)");
}

void Ledger::CheckAllCompleted() {
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const Start& start = starts[n];
    if (!start.accepted) continue;
    if (start.completions == 0) Violation(Describe(static_cast<int>(n)) + ": never completed");
    if (start.cancelWon && start.completions > 0 && start.reason != Reason::SecondOutcome) {
      Violation(Describe(static_cast<int>(n)) +
                ": a Cancel won but it completed with FirstOutcome");
    }
    if (start.completions > 0 && start.reason == Reason::SecondOutcome && !start.cancelWon &&
        !start.teardownBegun) {
      Violation(Describe(static_cast<int>(n)) +
                ": SecondOutcome with no Cancel won and no teardown begun");
    }
  }
}

Ledger& CurrentLedger() {
  return *ledger;
}

namespace {

// A clock that the engine polls (not the library's SteadyClock): the
// virtual clock, in whole microseconds.
class VirtualClock final : public IClock {
 public:
  // The division rounds down, so the reading is never ahead of virtual time: 1,999 ns reads as 1
  // microsecond.
  TimePoint Now() const override { return TimePoint(Duration(Dsched::Now() / 1000)); }
};

Engine::Options LoopOptions(const std::function<void()>& wake) {
  Engine::Options options;
  options.loop = true;
  options.wake = wake;
  options.factoryName = "LoopTimerFactory";
  return options;
}

}  // namespace

TestFactory::TestFactory(Driver driver, std::function<void()> betweenRounds)
    : number_(static_cast<int>(ledger->factories.size())),
      loopWait_(driver == Driver::kLoop ? std::make_shared<LoopWait>() : nullptr) {
  if (driver == Driver::kWorker) {
    engine_ = std::make_shared<Engine>(Engine::Options());
  } else {
    engine_ = std::make_shared<Engine>(LoopOptions([wait = loopWait_] {
      {
        const std::lock_guard<Service::Detail::Mutex> lock(wait->mutex);
        wait->woken = true;
      }
      wait->changed.notify_all();
    }));
  }
  ledger->factories.emplace_back();
  if (driver == Driver::kWorker) {
    // The thread holds its own reference to the engine: when the factory is destroyed from a
    // callback the thread is detached, and Run goes on after the factory object is gone.
    worker_ = Thread([engine = engine_] { engine->Run(); });
  } else {
    worker_ = Thread([engine = engine_, wait = loopWait_, betweenRounds] {
      std::unique_lock<Service::Detail::Mutex> lock(wait->mutex);
      while (!wait->stop) {
        // Cleared before RunDue, not after it: a wake that comes during the round stays set and
        // ends the wait below at once. Cleared later, that wake would be lost and the loop could
        // sleep past new work.
        wait->woken = false;
        // The wake takes this mutex, so holding it through the round would block whoever calls the
        // wake.
        lock.unlock();
        engine->RunDue();
        if (betweenRounds) betweenRounds();
        const std::chrono::nanoseconds until = engine->TimeUntilDue();
        lock.lock();
        // Something is due already, so the next round starts without a wait. The lock is held
        // again here, as the loop's test of stop needs.
        if (until == std::chrono::nanoseconds::zero()) continue;
        // Nothing pending: until the wake (an hour at most).
        const std::chrono::nanoseconds most = std::chrono::hours(1);
        wait->changed.wait_for(lock, std::min(until, most),
                               [&] { return wait->woken || wait->stop; });
      }
    });
  }
  // No timer can be made on this factory before the constructor returns, so no completion is
  // compared with an unset worker id.
  ledger->factories[static_cast<std::size_t>(number_)].worker = worker_.get_id();
}

TestFactory::~TestFactory() {
  Ledger::FactoryRecord& record = ledger->factories[static_cast<std::size_t>(number_)];
  // Set before the engine is stopped, so that SecondOutcomes delivered by the teardown find it and
  // count as allowed.
  record.stopping = true;
  const std::vector<bool> accepted = AcceptedNow();
  const bool onWorker = worker_.get_id() == std::this_thread::get_id();
  if (loopWait_) {
    // The factory's part: the loop thread is the application's, and goes on
    // running until the checks below are done.
    engine_->StopAndDrainLoop();
  } else {
    engine_->Stop();
    // A thread cannot join itself, so a destructor called from the worker's own callback drains
    // here and leaves the thread to end alone. From elsewhere, the join makes sure that Run has
    // returned before the drain.
    if (onWorker) {
      engine_->Drain();
      worker_.detach();
    } else {
      worker_.join();
      engine_->Drain();
    }
  }
  const int self = number_;
  CheckTeardown(
      accepted,
      [self](int n) { return ledger->starts[static_cast<std::size_t>(n)].factory == self; },
      "the factory's destructor");
  // Indexed afresh rather than through `record`: a factory made by another thread meanwhile may
  // have moved the vector's elements.
  ledger->factories[static_cast<std::size_t>(number_)].gone = true;
  if (loopWait_) {
    {
      // stop changes under the mutex, so the notify cannot fall between the loop's check of it and
      // its sleep.
      const std::lock_guard<Service::Detail::Mutex> lock(loopWait_->mutex);
      loopWait_->stop = true;
    }
    loopWait_->changed.notify_all();
    // Here the destructor runs inside RunDue. Once that returns, the loop finishes its round on
    // its own references, sees stop and ends.
    if (onWorker) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

TestTimer::TestTimer(const TestFactory& factory, Clocking clocking)
    : number_(static_cast<int>(ledger->timers.size())),
      factory_(factory.number()),
      engine_(factory.engine()),
      core_(clocking == Clocking::kPolled ? std::make_shared<VirtualClock>() : nullptr) {
  ledger->timers.push_back(Ledger::TimerRecord{factory_, false, false});
  // The timer keeps its own reference to the engine, so its destructor can still call Retire after
  // the factory is gone.
  engine_->Register(core_);
}

TestTimer::~TestTimer() {
  // Set before Retire, so that the SecondOutcomes it causes are not reported as lacking a reason.
  ledger->timers[static_cast<std::size_t>(number_)].retiring = true;
  const std::vector<bool> accepted = AcceptedNow();
  engine_->Retire(core_);
  const int self = number_;
  CheckTeardown(
      accepted, [self](int n) { return ledger->starts[static_cast<std::size_t>(n)].timer == self; },
      "the timer's destructor");
  // From here on, Complete reports a callback of this timer as a violation.
  ledger->timers[static_cast<std::size_t>(number_)].gone = true;
}

int TestTimer::Start(std::int64_t delay, std::function<void(ITimer::FinishReason)> then) {
  const int number = static_cast<int>(ledger->starts.size());
  Ledger::Start record;
  // The engine counts durations, and the polled clock its readings, in
  // microseconds.
  const std::int64_t deadlineMicros = (Now() + delay) / 1000;
  // Steady rounds the delay down, polled rounds the sum down. With Now() at 1,700 and a delay of
  // 2,500 ns, steady is due at 1,700 + 2,000 = 3,700 and polled at 4,000.
  record.due = core_.steady ? Now() + delay / 1000 * 1000 : deadlineMicros * 1000;
  record.factory = factory_;
  record.timer = number_;
  // The record must be in place before the engine call, since the callback may run before that
  // call returns and looks it up by number.
  ledger->starts.push_back(record);
  ITimer::CompletionCallback completion = [number, then = std::move(then)](Reason reason) {
    Complete(number, reason);
    if (then) then(reason);
    // Looked up only after `then` has run: a callback that starts timers appends records and may
    // move this one.
    Ledger::Start& start = ledger->starts[static_cast<std::size_t>(number)];
    start.running = false;
  };
  TimerId* const id =
      core_.steady ? engine_->StartDuration(core_, Duration(delay / 1000), completion)
                   : engine_->StartDeadline(core_, TimePoint(Duration(deadlineMicros)), completion);
  // Other threads may have appended starts during the engine call, so an earlier reference could
  // dangle. The start may even have completed by now.
  Ledger::Start& start = ledger->starts[static_cast<std::size_t>(number)];
  start.id = id;
  // Until this is set, Cancel and IsPending answer false for the start without asking the engine.
  start.accepted = true;
  const std::string who = Describe(number);
  if (id == nullptr) ledger->Violation(who + ": accepted with a null id");
  for (std::size_t other = 0; other < ledger->starts.size(); ++other) {
    const Ledger::Start& them = ledger->starts[other];
    // Only starts still pending are compared, which lets an id serve again once its start has
    // completed or a Cancel on it has won.
    if (other != static_cast<std::size_t>(number) && them.id == id && them.accepted &&
        them.completions == 0 && !them.cancelWon) {
      ledger->Violation(who + ": has the id of pending " + Describe(static_cast<int>(other)));
    }
  }
  return number;
}

bool TestTimer::Cancel(int number) {
  // Scenarios pass -1 for a start that another thread has not made yet.
  if (number < 0 || static_cast<std::size_t>(number) >= ledger->starts.size()) return false;
  // A copy from before the call, because a won Cancel may have its SecondOutcome run on the worker
  // before it returns; judged on the later state, that would look like a Cancel after the callback
  // began.
  const Ledger::Start before = ledger->starts[static_cast<std::size_t>(number)];
  if (!before.accepted) return false;
  insideCancel = true;
  const bool won = engine_->Cancel(core_, before.id);
  insideCancel = false;
  if (won && before.timer == number_) {
    Ledger::Start& start = ledger->starts[static_cast<std::size_t>(number)];
    const std::string who = Describe(number);
    if (before.completions > 0 || before.running) {
      ledger->Violation(who + ": Cancel true after its callback began");
    }
    if (before.cancelWon) ledger->Violation(who + ": Cancel true twice");
    start.cancelWon = true;
  } else if (won) {
    ledger->Violation(Describe(number) + ": a Cancel on another timer won");
  }
  return won;
}

bool TestTimer::IsPending(int number) const {
  if (number < 0 || static_cast<std::size_t>(number) >= ledger->starts.size()) return false;
  // Judged on the state before the call: the callback may begin just after the engine answers
  // true, and a later reading would blame a correct answer.
  const Ledger::Start before = ledger->starts[static_cast<std::size_t>(number)];
  if (!before.accepted) return false;
  const bool pending = engine_->IsPending(core_, before.id);
  if (pending) {
    const std::string who = Describe(number);
    if (before.timer != number_) ledger->Violation(who + ": pending on another timer");
    if (before.completions > 0 || before.running) {
      ledger->Violation(who + ": IsPending true after its callback began");
    }
    if (before.cancelWon) ledger->Violation(who + ": IsPending true after a Cancel won");
  }
  return pending;
}

std::int64_t DrawDelay(Schedule& schedule, std::int64_t low, std::int64_t high) {
  // With low 2 and high 6, Draw(4) gives 0 to 3 and the result is 2 to 5. high must not be below
  // low, or the difference wraps to a huge unsigned bound.
  return low + static_cast<std::int64_t>(schedule.Draw(static_cast<std::uint64_t>(high - low)));
}

void Spin(Schedule& schedule, std::uint64_t most) {
  for (std::uint64_t points = schedule.Draw(most); points > 0; --points) schedule.Point();
}

RunResult RunOne(const std::function<void(Schedule&)>& scenario, std::uint64_t seed) {
  Ledger book;
  ledger = &book;
  // Made before the schedule and released after it, so the nodes outlast the scheduled threads
  // that use them.
  auto slab = std::make_unique<Service::Detail::TimerSlab>();
  Service::Detail::runSlab = slab.get();
  RunResult result;
  {
    Schedule::Options options;
    options.seed = seed;
    options.replay = ReplayCommand(seed);
    Schedule schedule(options);
    Thread main([&schedule, &scenario] { scenario(schedule); });
    main.join();
    // Done while the schedule still exists, because a violation's message includes the virtual
    // time.
    book.CheckAllCompleted();
    result.trace = schedule.Trace();
    result.steps = schedule.Steps();
    result.elapsed = schedule.Now() - Schedule::kStartTime;
  }
  slab.reset();
  Service::Detail::runSlab = nullptr;
  ledger = nullptr;
  result.violations = book.Violations();
  return result;
}

void RunSeeds(const std::function<void(Schedule&)>& scenario, std::uint64_t share) {
#if defined(QUORIN_DSCHED_DEFAULT_SEEDS)
  std::uint64_t count = QUORIN_DSCHED_DEFAULT_SEEDS / share;
#else
  // A share of 2 gives 1,000 seeds; share must not be zero.
  std::uint64_t count = 2000 / share;
#endif
  // 2,000 seeds become 21; the added one keeps at least one run when the count is below 100.
  if (UnderValgrind()) count = count / 100 + 1;
  const char* const one = std::getenv("QUORIN_DSCHED_SEED");
  std::uint64_t first = EnvNumber("QUORIN_DSCHED_FIRST_SEED", 1);
  // A count from the environment replaces the default whole, the valgrind reduction included.
  count = EnvNumber("QUORIN_DSCHED_SEEDS", count);
  // QUORIN_DSCHED_SECONDS: stop after that much real time (for CI).
  const std::uint64_t seconds = EnvNumber("QUORIN_DSCHED_SECONDS", 0);
  const auto began = std::chrono::steady_clock::now();
  if (one != nullptr && *one != '\0') {
    first = EnvNumber("QUORIN_DSCHED_SEED", 0);
    count = 1;
  }
  // QUORIN_DSCHED_KEEP_GOING=1: every failing seed, not only the first.
  const bool keepGoing = EnvNumber("QUORIN_DSCHED_KEEP_GOING", 0) != 0;
  std::uint64_t steps = 0;
  std::uint64_t ran = 0;
  // Comparing the distance from `first` avoids computing first + count, which could overflow:
  // first 100 and count 3 run seeds 100, 101 and 102.
  for (std::uint64_t seed = first; seed - first < count; ++seed) {
    // Tested between runs only, so a run that has begun is finished even if the limit passes.
    if (seconds != 0 && std::chrono::steady_clock::now() - began > std::chrono::seconds(seconds)) {
      break;
    }
    const RunResult result = RunOne(scenario, seed);
    ++ran;
    steps += result.steps;
    if (count == 1) {
      std::printf(
          "dsched: seed %llu: %llu steps, %lld virtual ns, trace %016llx\n",
          static_cast<unsigned long long>(seed), static_cast<unsigned long long>(result.steps),
          static_cast<long long>(result.elapsed), static_cast<unsigned long long>(result.trace));
    }
    if (result.violations.empty()) continue;
    std::string text;
    for (const std::string& violation : result.violations) text += "    " + violation + "\n";
    ADD_FAILURE() << "the timer contract broken with seed " << seed << ":\n"
                  << text << "  replay: " << ReplayCommand(seed);
    // Returns without the summary line below, which appears only when the loop ends by count, by
    // time or with failures kept going.
    if (!keepGoing) return;
  }
  std::printf("dsched: %llu seeds from %llu, %llu steps\n", static_cast<unsigned long long>(ran),
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(steps));
}

}  // namespace Quorin::Time::Dsched
