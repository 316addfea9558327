// TimerConformance.h: a GoogleTest suite that checks a timer factory against
// the timer contract written at the top of <time/Timer.h>.
//
// An application checks its own timers with a small driver and one macro,
// used once at namespace scope in a test file (link Quorin::TimeTesting and
// GoogleTest, e.g. GTest::gtest_main):
//
//   class MyDriver : public Quorin::Time::Testing::TimerDriver {
//    public:
//     Factory& NewFactory() override;          // e.g. factory_ = make_unique...
//     void DestroyFactory() override;          // factory_.reset()
//     void Advance(Duration step) override;    // move the clocks, or wait
//     void Settle() override;                  // deliver what is queued
//    private:
//     std::unique_ptr<MyFactory> factory_;
//   };
//   QUORIN_TIME_TIMER_CONFORMANCE_TESTS(MyFactory, MyDriver);
//
// This declares the fixture MyFactoryConformance (the alias of
// TimerConformance<MyDriver>) and one test of it per check, named
// MyFactoryConformance.<Check>. Each test gets a fresh driver, whose
// NewFactory it calls once or more; two tests also make a second driver, to
// have two factories at once. docs/plugging-in-timers.md shows a complete driver.
//
// The driver:
//   - NewFactory creates a factory (destroying the previous one, if any) and
//     keeps it until DestroyFactory or the next NewFactory. DestroyFactory
//     with no factory does nothing.
//   - Advance(step) moves the factory's time on by `step` (always positive):
//     a driver of manual clocks moves them and delivers what became due; a
//     real-time driver waits for `step`. Settle lets queued completions
//     (the SecondOutcomes of Cancel) run, without moving time; a driver
//     whose timers deliver on threads of their own may do nothing. With no
//     factory, both do nothing.
//   - Advance and Settle are called from one thread at a time, not always the
//     thread that created the factory: the suite calls them from a helper
//     thread when it needs a callback to run on another thread.
//   - A callback may call DestroyFactory. A driver whose callbacks run on
//     threads of their own must then not touch the factory in Advance or
//     Settle, which may be running on the suite's thread at that moment.
//
// Known faults: a driver may declare
//   static const char* KnownFault(const char* check);
// which returns, for the name of a check its factory is known to fail, the
// reason (e.g. what is being fixed), and null for every other check. Those
// checks are then skipped with that reason, so that the others keep guarding
// the factory meanwhile.
//
// What the suite assumes of the factory, beyond the contract:
//   - Clocks from CreateSteadyClock all read one time line, and so do clocks
//     from CreateSystemClock; duration timers count on the steady one (the
//     suite reads its own CreateSteadyClock() to judge them).
//   - The shared pointer a creator returns is the timer's only owner, so the
//     suite destroys a timer by releasing it.
//
// Every wait is bounded by kPatience (seconds): a real-time driver needs no
// knowledge of the timer's internals, and a failing timer fails a test
// instead of hanging it. Where a wait can only run out because the timer is
// deadlocked (a callback that destroys its own timer or the factory), the
// suite prints what it waited for and aborts, since the stuck thread cannot be
// reclaimed. Run the suite under ThreadSanitizer and AddressSanitizer too:
// the teardown tests are built to show a timer that lets a callback run on
// freed memory.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing {

namespace ConformanceDetail {

using Reason = ITimer::FinishReason;
using RealTime = std::chrono::steady_clock;

// How long the suite waits for anything it expects.
constexpr std::chrono::seconds kPatience{10};
// The pause between two polls of a bounded wait.
constexpr std::chrono::microseconds kPollPause{100};
// The time step of the suite's waits on the driver.
constexpr Duration kStep{std::chrono::milliseconds(1)};
// A time no test reaches: starts due then stay pending.
constexpr Duration kFar{std::chrono::hours(1)};
// How far ahead a test puts the due times of starts that must all be made
// before the first of them is due, when time runs by itself.
constexpr Duration kSetUp{std::chrono::milliseconds(50)};

// A one-shot event that one thread signals and others wait for, bounded.
class Latch {
 public:
  void Signal() {
    const std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  // Whether it was signalled within kPatience.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// Ends the test program: a wait that only a deadlocked timer can exhaust ran
// out, and the stuck thread cannot be reclaimed.
[[noreturn]] inline void GiveUp(const char* what) {
  std::fprintf(stderr,
               "TimerConformance: %s did not happen within the suite's patience; the timer under "
               "test is probably deadlocked\n",
               what);
  std::fflush(stderr);
  std::abort();
}

// Polls `done` until it holds or kPatience has passed, calling `turn` between
// polls (it moves or settles the driver). Returns whether `done` held. Sleeps
// only every kPollsPerPause polls: a manual driver needs no pause at all, and
// a sleep may last a whole scheduler tick on some systems.
template <typename Done, typename Turn>
bool PollUntil(Done done, Turn turn) {
  constexpr unsigned kPollsPerPause = 16;
  const RealTime::time_point giveUp = RealTime::now() + kPatience;
  for (unsigned polls = 1;; ++polls) {
    turn();
    if (done()) return true;
    if (RealTime::now() > giveUp) return false;
    if (polls % kPollsPerPause == 0) {
      std::this_thread::sleep_for(kPollPause);
    } else {
      std::this_thread::yield();
    }
  }
}

// What one completion callback saw when it ran.
struct Completion {
  int start = 0;  // the test's number for the start
  Reason reason = Reason::FirstOutcome;
  std::thread::id thread;
  bool early = false;         // FirstOutcome while its clock read before its due time
  bool insideCancel = false;  // ran inside a Cancel made through Journal::Cancel
};

// Records every completion of the starts a test makes, in the order they ran.
// Completion callbacks hold it by shared pointer, so it outlives them. Safe
// from any thread.
class Journal : public std::enable_shared_from_this<Journal> {
 public:
  using Then = std::function<void(Reason)>;

  // A completion callback for start number `start`: records the completion,
  // then runs `then` (if set) with its reason.
  ITimer::CompletionCallback For(int start, Then then = {}) {
    return Make(start, nullptr, TimePoint{}, std::move(then));
  }
  // As For, and a FirstOutcome counts as early if `clock` reads before `due`.
  ITimer::CompletionCallback ForDue(int start, std::shared_ptr<IClock> clock, TimePoint due,
                                    Then then = {}) {
    return Make(start, std::move(clock), due, std::move(then));
  }

  // timer.Cancel(id), with this thread marked as inside Cancel meanwhile.
  // Several threads may be inside Cancel at once.
  bool Cancel(ITimer& timer, TimerId* id) {
    const std::thread::id self = std::this_thread::get_id();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      cancelling_.push_back(self);
    }
    const bool cancelled = timer.Cancel(id);
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelling_.erase(std::find(cancelling_.begin(), cancelling_.end(), self));
    return cancelled;
  }

  std::vector<Completion> All() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  std::size_t Count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return completions_.size();
  }
  // How often start number `start` has completed.
  int TimesCompleted(int start) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(completions_.begin(), completions_.end(),
                      [start](const Completion& done) { return done.start == start; }));
  }
  // The completions of start number `start`.
  std::vector<Completion> Of(int start) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Completion> found;
    for (const Completion& done : completions_) {
      if (done.start == start) found.push_back(done);
    }
    return found;
  }
  // The start numbers in the order they completed.
  std::vector<int> Order() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> order;
    order.reserve(completions_.size());
    for (const Completion& done : completions_) order.push_back(done.start);
    return order;
  }

 private:
  ITimer::CompletionCallback Make(int start, std::shared_ptr<IClock> clock, TimePoint due,
                                  Then then) {
    return [journal = shared_from_this(), start, clock = std::move(clock), due,
            then = std::move(then)](Reason reason) {
      Completion done;
      done.start = start;
      done.reason = reason;
      done.thread = std::this_thread::get_id();
      done.early = reason == Reason::FirstOutcome && clock && clock->Now() < due;
      journal->Record(done);
      if (then) then(reason);
    };
  }

  void Record(Completion done) {
    const std::lock_guard<std::mutex> lock(mutex_);
    done.insideCancel =
        std::find(cancelling_.begin(), cancelling_.end(), done.thread) != cancelling_.end();
    completions_.push_back(done);
  }

  mutable std::mutex mutex_;
  std::vector<Completion> completions_;
  std::vector<std::thread::id> cancelling_;  // the threads inside Journal::Cancel
};

// Calls Advance(kStep) and Settle on a thread of its own until stopped or
// kPatience has passed, so that a manual driver's callbacks run there. The
// destructor stops it and joins the thread.
class Pump {
 public:
  explicit Pump(TimerDriver& driver)
      : thread_([this, &driver] {
          const RealTime::time_point giveUp = RealTime::now() + kPatience;
          while (!stop_.load() && RealTime::now() < giveUp) {
            driver.Advance(kStep);
            driver.Settle();
          }
        }) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Values no timer may take for an id of its own: they are not addresses of
// anything, so a timer that dereferences one crashes.
inline std::vector<TimerId*> BogusIds() {
  const std::uintptr_t all = ~std::uintptr_t{0};
  std::vector<TimerId*> ids;
  for (const std::uintptr_t bits : {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{3},
                                    std::uintptr_t{7}, all, all - 1, all - 7}) {
    ids.push_back(reinterpret_cast<TimerId*>(bits));  // NOLINT(performance-no-int-to-ptr)
  }
  return ids;
}

// A callback-owning object, the commonest user of a timer: its callbacks
// capture `this`, and destroying it destroys its timer. Its first start is due
// at once; its callback reports that it runs, waits until the owner is being
// destroyed, and then still uses the owner for a while: a timer whose
// destructor does not wait for it lets it run on freed memory. A second start
// stays pending until the timer is destroyed.
class Owner {
 public:
  struct Shared {
    Latch running;                      // the first start's callback has begun
    Latch destroying;                   // the owner's destruction has begun
    std::atomic<bool> returned{false};  // the first start's callback has returned
    std::atomic<int> secondOutcomes{0};
    std::atomic<bool> selfDestroyed{false};  // set by SelfDestroy's callback
    std::unique_ptr<Owner> self;             // the owner, for SelfDestroy
  };

  Owner(std::shared_ptr<IDurationTimer> timer, std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), timer_(std::move(timer)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() = default;  // destroys timer_ first: it is the last member

  // Starts the waiting callback and the pending start.
  void StartWaiting() {
    timer_->Start(
        Duration::zero(), [this] { WaitForDestruction(); }, [] {});
    StartPending();
  }
  // Starts the pending start, and then a callback that destroys the owner
  // (shared_->self). That callback may run before Start returns: nothing
  // touches the owner after it.
  void StartSelfDestroy() {
    StartPending();
    timer_->Start(
        Duration::zero(),
        [this] {
          const std::shared_ptr<Shared> shared = shared_;
          shared->self.reset();  // destroys this owner and its timer
          shared->selfDestroyed.store(true);
        },
        [] {});
  }

 private:
  void StartPending() {
    timer_->Start(
        kFar, [] {}, [this] { shared_->secondOutcomes.fetch_add(1); });
  }
  void WaitForDestruction() {
    shared_->running.Signal();
    if (!shared_->destroying.Wait()) return;
    // Long enough for a destructor that does not wait to free the owner.
    constexpr std::chrono::milliseconds kStillRunning{20};
    std::this_thread::sleep_for(kStillRunning);
    ++uses_;
    shared_->returned.store(uses_ == 1);
  }

  std::shared_ptr<Shared> shared_;
  int uses_ = 0;
  std::shared_ptr<IDurationTimer> timer_;
};

// Whether Driver declares `static const char* KnownFault(const char* check)`.
template <typename Driver, typename = void>
struct DeclaresKnownFaults : std::false_type {};
template <typename Driver>
struct DeclaresKnownFaults<
    Driver, std::void_t<decltype(Driver::KnownFault(static_cast<const char*>(nullptr)))>>
    : std::true_type {};

}  // namespace ConformanceDetail

// The suite, one instance per driver type. Use it through
// QUORIN_TIME_TIMER_CONFORMANCE_TESTS.
template <typename DriverType>
class TimerConformance : public ::testing::Test {
  static_assert(std::is_base_of_v<TimerDriver, DriverType>,
                "the driver must derive from Quorin::Time::Testing::TimerDriver");
  static_assert(std::is_default_constructible_v<DriverType>,
                "the driver must be default-constructible");

 public:
  TimerConformance(const TimerConformance&) = delete;
  TimerConformance& operator=(const TimerConformance&) = delete;

 protected:
  using Reason = ConformanceDetail::Reason;
  using Journal = ConformanceDetail::Journal;

  TimerConformance() : factory_(&driver_.NewFactory()) {}
  ~TimerConformance() override { driver_.DestroyFactory(); }

  // Why the driver's factory is known to fail `check` (the test's name), or
  // null: see "Known faults" above.
  static const char* KnownFault(const char* check) {
    if constexpr (ConformanceDetail::DeclaresKnownFaults<DriverType>::value) {
      return DriverType::KnownFault(check);
    } else {
      static_cast<void>(check);
      return nullptr;
    }
  }

  // Whether `clock` still reads before `due`, so that every start a test made
  // was made before the first of them was due. Under a real-time driver on a
  // machine too busy for kSetUp, a test that needs it skips itself.
  static bool MadeInTime(const IClock& clock, TimePoint due) { return clock.Now() < due; }

  // Whether start number `start` completed exactly once, with `reason`.
  ::testing::AssertionResult CompletedOnce(int start, Reason reason) const {
    const std::vector<ConformanceDetail::Completion> done = journal_->Of(start);
    if (done.size() != 1) {
      return ::testing::AssertionFailure()
             << "start " << start << " completed " << done.size() << " times";
    }
    if (done[0].reason != reason) {
      return ::testing::AssertionFailure()
             << "start " << start << " completed with the "
             << (done[0].reason == Reason::FirstOutcome ? "first" : "second") << " outcome";
    }
    return ::testing::AssertionSuccess();
  }

  // Settles the driver until `done` holds; false if it did not within
  // kPatience.
  template <typename Done>
  bool Eventually(Done done) {
    return ConformanceDetail::PollUntil(done, [this] { driver_.Settle(); });
  }
  // Advances the driver by `step` at a time until `done` holds; false if it
  // did not within kPatience.
  template <typename Done>
  bool AdvanceUntil(Duration step, Done done) {
    return ConformanceDetail::PollUntil(done, [this, step] {
      driver_.Advance(step);
      driver_.Settle();
    });
  }
  // Waits, without calling the driver, until `done` holds; false if it did
  // not within kPatience.
  template <typename Done>
  static bool Awaited(Done done) {
    return ConformanceDetail::PollUntil(done, [] {});
  }
  // Runs the driver on a helper thread until `done` holds, so that a manual
  // driver's callbacks run on that thread. A wait that runs out means a
  // deadlocked timer: GiveUp(what).
  template <typename Done>
  void PumpUntil(Done done, const char* what) {
    ConformanceDetail::Pump pump(driver_);
    if (!Awaited(done)) ConformanceDetail::GiveUp(what);
  }

  // The tests, one per member; each checks one point of the contract (see
  // the definitions below).
  void FirstOutcomeComesAtItsTimeNeverBefore();
  void NothingCompletesOneMicrosecondBeforeItsDueTime();
  void CancelCompletesWithTheSecondOutcomeOutsideCancel();
  void CancelWinsUntilTheCallbackBegins();
  void ACallbackCancellingADueSiblingWins();
  void ADueStartCancelledAtOnceCompletesOnce();
  void IsPendingUntilTheCallbackBegins();
  void IdsAreUniqueAcrossFactories();
  void TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart();
  void UnknownIdsGiveFalse();
  void StartsCompleteInTheOrderTheyBecameDue();
  void TiesAcrossClocksCompleteInStartOrder();
  void QueuedSecondOutcomesRunBeforeDueStarts();
  void CallbacksMayStartCancelAndDestroyTimers();
  void ACallbackMayDestroyTheFactory();
  void DestroyingATimerCompletesItsStartsBeforeReturning();
  void DestroyingTheFactoryCompletesEveryStart();
  void CancelsRacingTheFactorysDestructionCompleteEachStartOnce();
  void DestroyingAnOwnerWaitsForItsRunningCallback();
  void DestroyingAnOwnerFromItsOwnCallbackDoesNotWait();
  void EmptyCompletionCallbacksCompleteAsUsual();
  void RandomSequencesCompleteEveryStartOnce();

  DriverType driver_;
  Factory* factory_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// The tests. GoogleTest's assertion macros each count as branches, and the
// tests name their starts by small numbers (start 0, start 1, ...).
// NOLINTBEGIN(readability-function-cognitive-complexity,readability-magic-numbers)

// Contract point 1: FirstOutcome when the time is reached, never before the
// due time as the start's clock reads it. The due times are not whole steps
// of the suite's Advance, so that a timer that rounds them shows.
template <typename DriverType>
void TimerConformance<DriverType>::FirstOutcomeComesAtItsTimeNeverBefore() {
  using std::chrono::microseconds;
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();
  const std::shared_ptr<IDeadlineTimer> onSteady = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateDeadlineTimer(system);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::array<Duration, 5> offsets = {microseconds(-3000), microseconds(0), microseconds(1),
                                           microseconds(2500), microseconds(7300)};
  int starts = 0;
  for (const Duration offset : offsets) {
    const TimePoint steadyDue = steady->Now() + offset;
    EXPECT_NE(
        onSteady->StartWithReason(steadyDue, this->journal_->ForDue(starts++, steady, steadyDue)),
        nullptr);
    const TimePoint systemDue = system->Now() + offset;
    EXPECT_NE(
        onSystem->StartWithReason(systemDue, this->journal_->ForDue(starts++, system, systemDue)),
        nullptr);
    // Read before the start: the timer's own reading is not earlier.
    const TimePoint delayDue = steady->Now() + offset;
    EXPECT_NE(delay->StartWithReason(offset, this->journal_->ForDue(starts++, steady, delayDue)),
              nullptr);
  }
  const auto count = static_cast<std::size_t>(starts);
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep,
                                 [&] { return this->journal_->Count() >= count; }));
  this->driver_.Settle();
  const std::vector<ConformanceDetail::Completion> all = this->journal_->All();
  EXPECT_EQ(all.size(), count);
  for (const ConformanceDetail::Completion& done : all) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
    EXPECT_FALSE(done.early) << "start " << done.start << " completed before its due time";
  }
  for (int start = 0; start < starts; ++start) {
    EXPECT_EQ(this->journal_->TimesCompleted(start), 1) << "start " << start;
  }
}

// Contract point 1 at the edge: the driver moves time to exactly one
// microsecond before each due time, where nothing due then may have
// completed, and then on. A real-time driver seldom lands there; a manual one
// always does, and a timer that compares its deadline one unit early fails.
template <typename DriverType>
void TimerConformance<DriverType>::NothingCompletesOneMicrosecondBeforeItsDueTime() {
  using std::chrono::microseconds;
  constexpr Duration kUnit = microseconds(1);
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();
  const std::shared_ptr<IDeadlineTimer> onSteady = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateDeadlineTimer(system);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  // Ascending; 1000 and 1001 us one unit apart, so that the step to one
  // before the second lands exactly on the first.
  const std::array<Duration, 5> offsets = {microseconds(2), microseconds(1000), microseconds(1001),
                                           microseconds(2501), microseconds(7300)};
  struct Due {
    const IClock* clock;
    TimePoint at;
  };
  std::vector<Due> due;
  for (const Duration offset : offsets) {
    const int start = static_cast<int>(due.size());
    due.push_back({steady.get(), steady->Now() + offset});
    EXPECT_NE(onSteady->StartWithReason(due.back().at,
                                        this->journal_->ForDue(start, steady, due.back().at)),
              nullptr);
    due.push_back({system.get(), system->Now() + offset});
    EXPECT_NE(onSystem->StartWithReason(due.back().at,
                                        this->journal_->ForDue(start + 1, system, due.back().at)),
              nullptr);
    // Read before the start: the timer's own reading is not earlier.
    due.push_back({steady.get(), steady->Now() + offset});
    EXPECT_NE(
        delay->StartWithReason(offset, this->journal_->ForDue(start + 2, steady, due.back().at)),
        nullptr);
  }
  Duration moved = Duration::zero();
  for (const Duration offset : offsets) {
    const Duration oneBefore = offset - kUnit;
    if (oneBefore > moved) this->driver_.Advance(oneBefore - moved);
    moved = std::max(moved, oneBefore);
    this->driver_.Settle();
    for (std::size_t start = 0; start < due.size(); ++start) {
      const int completed = this->journal_->TimesCompleted(static_cast<int>(start));
      // Read after the count: a clock still before the due time was before
      // it when the callback ran.
      if (due[start].clock->Now() < due[start].at) {
        EXPECT_EQ(completed, 0) << "start " << start << " completed while its clock read "
                                << (due[start].at - due[start].clock->Now()).count()
                                << " us before its due time";
      }
    }
  }
  const std::size_t count = due.size();
  EXPECT_TRUE(this->AdvanceUntil(kUnit, [&] { return this->journal_->Count() >= count; }));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
    EXPECT_FALSE(done.early) << "start " << done.start << " completed before its due time";
  }
  for (std::size_t start = 0; start < count; ++start) {
    EXPECT_EQ(this->journal_->TimesCompleted(static_cast<int>(start)), 1) << "start " << start;
  }
}

// Contract points 1 and 2: Cancel returns true for a pending start, which then
// completes once with SecondOutcome, never inside Cancel: Cancel under the
// caller's own lock, which the callback takes too, does not deadlock.
template <typename DriverType>
void TimerConformance<DriverType>::CancelCompletesWithTheSecondOutcomeOutsideCancel() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> deadline = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> onSystem = factory.CreateSystemDeadlineTimer();
  const std::shared_ptr<IClock> system = factory.CreateSystemClock();

  std::mutex callerLock;
  std::atomic<int> lockedRuns{0};
  const auto takeTheLock = [this, &callerLock, &lockedRuns](int start) {
    return [this, start, &callerLock, &lockedRuns](Reason) {
      // The journal has marked a completion inside Cancel: taking the lock
      // would deadlock; the test reports it instead.
      if (this->journal_->Of(start).front().insideCancel) return;
      const std::lock_guard<std::mutex> lock(callerLock);
      lockedRuns.fetch_add(1);
    };
  };
  struct Started {
    ITimer* timer;
    TimerId* id;
  };
  const std::vector<Started> starts = {
      {delay.get(),
       delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(0, takeTheLock(0)))},
      {deadline.get(), deadline->StartWithReason(steady->Now() + ConformanceDetail::kFar,
                                                 this->journal_->For(1, takeTheLock(1)))},
      {onSystem.get(), onSystem->StartWithReason(system->Now() + ConformanceDetail::kFar,
                                                 this->journal_->For(2, takeTheLock(2)))},
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    ASSERT_NE(starts[i].id, nullptr);
    ASSERT_TRUE(starts[i].timer->IsPending(starts[i].id)) << "start " << i;
    {
      const std::lock_guard<std::mutex> lock(callerLock);
      EXPECT_TRUE(this->journal_->Cancel(*starts[i].timer, starts[i].id)) << "start " << i;
    }
    EXPECT_FALSE(starts[i].timer->IsPending(starts[i].id)) << "start " << i;
    EXPECT_FALSE(starts[i].timer->Cancel(starts[i].id)) << "start " << i << ", cancelled twice";
  }
  EXPECT_TRUE(this->Eventually([&] { return lockedRuns.load() == 3; }));
  for (int start = 0; start < 3; ++start) {
    ASSERT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
    EXPECT_FALSE(this->journal_->Of(start)[0].insideCancel)
        << "start " << start << ": SecondOutcome ran inside Cancel";
  }
}

// Contract point 2: Cancel returns true exactly until the callback begins,
// even for a start that is due and collected into the round being delivered.
// The callbacks run on a helper thread (a real-time timer's own thread, or
// the thread pumping a manual driver) while this thread cancels.
template <typename DriverType>
void TimerConformance<DriverType>::CancelWinsUntilTheCallbackBegins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  ConformanceDetail::Latch began;
  ConformanceDetail::Latch release;
  const TimePoint due = steady->Now() + ConformanceDetail::kStep;
  TimerId* const first = timer->StartWithReason(due, this->journal_->For(0, [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    began.Signal();
    release.Wait();
  }));
  // Due at the same instant, started later: it runs after `first` returns.
  TimerId* const sibling = timer->StartWithReason(due, this->journal_->For(1));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(sibling, nullptr);
  {
    const ConformanceDetail::Pump pump(this->driver_);
    if (!began.Wait()) {
      release.Signal();
      FAIL() << "the first start did not complete";
    }
    EXPECT_FALSE(timer->IsPending(first));
    EXPECT_FALSE(timer->Cancel(first)) << "Cancel won against a callback that has begun";
    EXPECT_TRUE(timer->IsPending(sibling));
    EXPECT_TRUE(timer->Cancel(sibling)) << "Cancel lost against a callback that has not begun";
    release.Signal();
  }
  EXPECT_TRUE(this->Eventually([&] { return this->journal_->Count() == 2; }));
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 1}));
  const std::vector<ConformanceDetail::Completion> all = this->journal_->All();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].reason, Reason::FirstOutcome);
  EXPECT_EQ(all[1].reason, Reason::SecondOutcome);
}

// Contract points 2 and 5: a callback that cancels a sibling due in the same
// round wins, on its own timer and on another one; the sibling is skipped and
// its SecondOutcome comes in a later round, after the round's other starts.
template <typename DriverType>
void TimerConformance<DriverType>::ACallbackCancellingADueSiblingWins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> other = factory.CreateDeadlineTimer(steady);
  const TimePoint due = steady->Now() + ConformanceDetail::kSetUp;
  std::atomic<TimerId*> ownSibling{nullptr};
  std::atomic<TimerId*> otherSibling{nullptr};
  std::atomic<int> cancels{0};
  // Acts only when it fires: the timers it touches may be gone by a
  // SecondOutcome at teardown (after a skip or a failed expectation).
  const auto cancelSiblings = [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    cancels += static_cast<int>(timer->Cancel(ownSibling.load()));
    cancels += static_cast<int>(other->Cancel(otherSibling.load()));
  };
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(0, cancelSiblings)), nullptr);
  ownSibling = timer->StartWithReason(due, this->journal_->For(1));
  otherSibling = other->StartWithReason(due, this->journal_->For(2));
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(3)), nullptr);
  ASSERT_NE(ownSibling.load(), nullptr);
  ASSERT_NE(otherSibling.load(), nullptr);
  if (!MadeInTime(*steady, due)) GTEST_SKIP() << "the starts were not made in time";

  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 4; }));
  EXPECT_EQ(cancels.load(), 2) << "a callback's Cancel of a due sibling lost";
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 3, 1, 2}));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason,
              done.start == 1 || done.start == 2 ? Reason::SecondOutcome : Reason::FirstOutcome)
        << "start " << done.start;
  }
}

// Contract points 1 and 2: a start that is due but may not have been delivered
// yet, cancelled at once, completes exactly once, with the outcome that
// Cancel's result announces.
template <typename DriverType>
void TimerConformance<DriverType>::ADueStartCancelledAtOnceCompletesOnce() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  constexpr int kStarts = 20;
  std::vector<bool> cancelled;
  for (int start = 0; start < kStarts; ++start) {
    ITimer& which = start % 2 == 0 ? static_cast<ITimer&>(*timer) : *delay;
    TimerId* const id = start % 2 == 0
                            ? timer->StartWithReason(steady->Now() - ConformanceDetail::kStep,
                                                     this->journal_->For(start))
                            : delay->StartWithReason(Duration::zero(), this->journal_->For(start));
    ASSERT_NE(id, nullptr);
    cancelled.push_back(this->journal_->Cancel(which, id));
    if (cancelled.back()) {
      EXPECT_FALSE(which.IsPending(id)) << "start " << start;
    }
  }
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep,
                                 [&] { return this->journal_->Count() >= kStarts; }));
  for (int start = 0; start < kStarts; ++start) {
    ASSERT_TRUE(this->CompletedOnce(start, cancelled[static_cast<std::size_t>(start)]
                                               ? Reason::SecondOutcome
                                               : Reason::FirstOutcome));
    EXPECT_FALSE(this->journal_->Of(start)[0].insideCancel) << "start " << start;
  }
}

// Contract point 2: IsPending holds from the moment the start is accepted
// until its callback begins.
template <typename DriverType>
void TimerConformance<DriverType>::IsPendingUntilTheCallbackBegins() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  std::atomic<TimerId*> deadlineId{nullptr};
  std::atomic<TimerId*> delayId{nullptr};
  std::atomic<int> pendingInside{0};
  const auto check = [&pendingInside](const ITimer& owner, const std::atomic<TimerId*>& id) {
    return [&owner, &id, &pendingInside](Reason) {
      if (owner.IsPending(id.load())) pendingInside.fetch_add(1);
    };
  };
  const Duration wait = ConformanceDetail::kSetUp;
  const TimePoint due = steady->Now() + wait;
  deadlineId = timer->StartWithReason(due, this->journal_->For(0, check(*timer, deadlineId)));
  const bool deadlinePending = timer->IsPending(deadlineId.load());
  delayId = delay->StartWithReason(wait, this->journal_->For(1, check(*delay, delayId)));
  const bool delayPending = delay->IsPending(delayId.load());
  // Not due yet when IsPending was asked: it must have been pending.
  if (MadeInTime(*steady, due)) {
    EXPECT_TRUE(deadlinePending);
    EXPECT_TRUE(delayPending);
  }
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 2; }));
  EXPECT_EQ(pendingInside.load(), 0) << "a start was pending inside its own callback";
  EXPECT_FALSE(timer->IsPending(deadlineId.load()));
  EXPECT_FALSE(delay->IsPending(delayId.load()));
}

// Contract point 4: ids are never null and never equal to another pending
// start's id, also of another factory; another factory's id gives false.
template <typename DriverType>
void TimerConformance<DriverType>::IdsAreUniqueAcrossFactories() {
  DriverType otherDriver;
  const std::array<Factory*, 2> factories = {this->factory_, &otherDriver.NewFactory()};
  std::vector<std::shared_ptr<ITimer>> timers;
  std::vector<std::vector<TimerId*>> ids(2);
  std::set<TimerId*> distinct;
  int start = 0;
  for (std::size_t which = 0; which < factories.size(); ++which) {
    Factory& factory = *factories[which];
    const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
    const std::shared_ptr<IDeadlineTimer> steady = factory.CreateSteadyDeadlineTimer();
    const std::shared_ptr<IDeadlineTimer> system = factory.CreateSystemDeadlineTimer();
    const TimePoint steadyFar = factory.CreateSteadyClock()->Now() + ConformanceDetail::kFar;
    const TimePoint systemFar = factory.CreateSystemClock()->Now() + ConformanceDetail::kFar;
    for (int i = 0; i < 20; ++i) {
      for (TimerId* const id :
           {delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(start++)),
            steady->StartWithReason(steadyFar, this->journal_->For(start++)),
            system->StartWithReason(systemFar, this->journal_->For(start++))}) {
        EXPECT_NE(id, nullptr);
        EXPECT_TRUE(distinct.insert(id).second) << "an id was handed out twice";
        ids[which].push_back(id);
      }
    }
    timers.insert(timers.end(), {delay, steady, system});
  }
  // Each factory's timers do not know the other's ids.
  for (std::size_t which = 0; which < timers.size(); ++which) {
    const std::vector<TimerId*>& foreign = ids[which < 3 ? 1 : 0];
    for (TimerId* const id : foreign) {
      EXPECT_FALSE(timers[which]->IsPending(id));
      EXPECT_FALSE(timers[which]->Cancel(id));
    }
  }
  EXPECT_EQ(this->journal_->Count(), 0U) << "a foreign id cancelled a start";
  otherDriver.DestroyFactory();
  EXPECT_EQ(this->journal_->Count(), ids[1].size());
  for (TimerId* const id : ids[0]) {
    EXPECT_TRUE(
        std::any_of(timers.begin(), timers.begin() + 3,
                    [id](const std::shared_ptr<ITimer>& timer) { return timer->IsPending(id); }));
  }
}

// Contract points 1 and 4 across factories, which may share their records of
// starts: two factories start and cancel in turn, each reusing what the other
// has just given back, also from a callback on the other's thread. Start 0's
// callback cancels start 1, due soon; start 1's SecondOutcome starts, on the
// other factory, start 2 due well after: it must not be taken for start 1,
// whose due time comes first. Each
// round gives the second factory a different number of earlier starts, so
// that the two factories' counts of starts line up in different ways.
template <typename DriverType>
void TimerConformance<DriverType>::TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart() {
  using ConformanceDetail::kFar;
  using ConformanceDetail::kStep;
  constexpr int kRounds = 12;
  constexpr int kChurn = 24;  // starts made in turn, after the first three
  DriverType otherDriver;
  std::array<TimerDriver*, 2> drivers = {&this->driver_, &otherDriver};
  // Moves both factories' time on together.
  const auto bothUntil = [&drivers](auto done) {
    return ConformanceDetail::PollUntil(done, [&drivers] {
      for (TimerDriver* driver : drivers) driver->Advance(kStep);
      for (TimerDriver* driver : drivers) driver->Settle();
    });
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (round > 0) this->factory_ = &this->driver_.NewFactory();
    const std::array<Factory*, 2> factories = {this->factory_, &otherDriver.NewFactory()};
    Factory& first = *factories[static_cast<std::size_t>(round % 2)];
    Factory& second = *factories[static_cast<std::size_t>(1 - round % 2)];
    const auto journal = std::make_shared<Journal>();
    const std::shared_ptr<IClock> firstClock = first.CreateSteadyClock();
    const std::shared_ptr<IClock> secondClock = second.CreateSteadyClock();
    const std::array<std::shared_ptr<IDeadlineTimer>, 2> timers = {
        first.CreateDeadlineTimer(firstClock), second.CreateDeadlineTimer(secondClock)};
    const std::array<std::shared_ptr<IClock>, 2> clocks = {firstClock, secondClock};
    int starts = 3;
    for (int lead = 0; lead < round / 2; ++lead) {
      ASSERT_TRUE(timers[1]->Cancel(
          timers[1]->StartWithReason(secondClock->Now() + kFar, journal->For(starts++))));
    }
    // Start 0's callback cancels start 1, due soon after it, on its own
    // thread; start 1's SecondOutcome, there too, makes start 2.
    std::atomic<TimerId*> doomed{nullptr};
    std::atomic<bool> cancelled{false};
    std::atomic<TimerId*> made{nullptr};
    const auto cancelDoomed = [&](Reason reason) {
      if (reason == Reason::FirstOutcome) cancelled = timers[0]->Cancel(doomed.load());
    };
    const auto startOnSecond = [&](Reason reason) {
      if (reason != Reason::SecondOutcome || !cancelled.load()) return;
      const TimePoint due = secondClock->Now() + 25 * kStep;
      made = timers[1]->StartWithReason(due, journal->ForDue(2, secondClock, due));
    };
    const TimePoint now = firstClock->Now();
    const TimePoint firstDue = now + 10 * kStep;
    doomed = timers[0]->StartWithReason(now + 12 * kStep, journal->For(1, startOnSecond));
    ASSERT_NE(doomed.load(), nullptr);
    ASSERT_NE(timers[0]->StartWithReason(firstDue,
                                         journal->ForDue(0, firstClock, firstDue, cancelDoomed)),
              nullptr);
    // Then starts in turn on both, every other one cancelled at once.
    std::vector<bool> churnCancelled;
    for (int churn = 0; churn < kChurn; ++churn) {
      const auto which = static_cast<std::size_t>(churn % 2);
      const TimePoint due = clocks[which]->Now() + (1 + churn % 3) * kStep;
      TimerId* const id =
          timers[which]->StartWithReason(due, journal->ForDue(starts++, clocks[which], due));
      ASSERT_NE(id, nullptr);
      churnCancelled.push_back(churn % 4 < 2 && timers[which]->Cancel(id));
    }
    const auto total = static_cast<std::size_t>(starts);
    EXPECT_TRUE(bothUntil([&] { return journal->Count() >= total; }))
        << journal->Count() << " of " << total << " starts completed";
    for (TimerDriver* driver : drivers) driver->Settle();
    ASSERT_TRUE(cancelled.load()) << "start 0's callback could not cancel start 1";
    ASSERT_NE(made.load(), nullptr);
    EXPECT_FALSE(timers[1]->IsPending(made.load()));
    for (int start = 0; start < starts; ++start) {
      const std::vector<ConformanceDetail::Completion> done = journal->Of(start);
      ASSERT_EQ(done.size(), 1U) << "start " << start << " completed " << done.size() << " times";
      const bool second = start == 1 || (start >= 3 && start < 3 + round / 2) ||
                          (start >= 3 + round / 2 &&
                           churnCancelled[static_cast<std::size_t>(start - 3 - round / 2)]);
      EXPECT_EQ(done[0].reason, second ? Reason::SecondOutcome : Reason::FirstOutcome)
          << "start " << start;
      EXPECT_FALSE(done[0].early) << "start " << start << " completed before its due time";
    }
    // The timers still work after it all.
    const TimePoint due = secondClock->Now() + kStep;
    ASSERT_NE(timers[1]->StartWithReason(due, journal->ForDue(starts, secondClock, due)), nullptr);
    EXPECT_TRUE(bothUntil([&] { return journal->TimesCompleted(starts) == 1; }));
  }
  otherDriver.DestroyFactory();
}

// Contract point 4: null, foreign and stale ids, and values that are no
// address at all, give false and change nothing; a timer that dereferenced
// one would crash.
template <typename DriverType>
void TimerConformance<DriverType>::UnknownIdsGiveFalse() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> other = factory.CreateDurationTimer();
  std::vector<TimerId*> pending;
  for (int start = 0; start < 3; ++start) {
    pending.push_back(timer->StartWithReason(steady->Now() + ConformanceDetail::kFar,
                                             this->journal_->For(start)));
  }
  TimerId* const foreign = other->StartWithReason(ConformanceDetail::kFar, this->journal_->For(3));
  TimerId* const expired = timer->StartWithReason(steady->Now(), this->journal_->For(4));
  TimerId* const cancelled =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(5));
  ASSERT_TRUE(timer->Cancel(cancelled));
  ASSERT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep, [&] {
    return this->journal_->TimesCompleted(4) == 1 && this->journal_->TimesCompleted(5) == 1;
  }));

  int local = 0;
  std::vector<TimerId*> unknown = ConformanceDetail::BogusIds();
  unknown.insert(unknown.end(), {reinterpret_cast<TimerId*>(&local), foreign, expired, cancelled});
  for (TimerId* const id : unknown) {
    if (std::find(pending.begin(), pending.end(), id) != pending.end()) continue;
    EXPECT_FALSE(timer->IsPending(id)) << id;
    EXPECT_FALSE(timer->Cancel(id)) << id;
  }
  for (TimerId* const id : ConformanceDetail::BogusIds()) {
    if (id == foreign) continue;
    EXPECT_FALSE(other->IsPending(id)) << id;
    EXPECT_FALSE(other->Cancel(id)) << id;
  }
  this->driver_.Settle();
  EXPECT_EQ(this->journal_->Count(), 2U) << "an unknown id completed a start";
  for (TimerId* const id : pending) EXPECT_TRUE(timer->IsPending(id));
  EXPECT_TRUE(other->IsPending(foreign));
}

// Contract point 5: starts complete in the order they became due, the one
// furthest past its due time first, ties in start order, across timers on
// one time line. Different due times are whole steps apart, so that a
// real-time timer cannot reorder them by reading its clock late.
template <typename DriverType>
void TimerConformance<DriverType>::StartsCompleteInTheOrderTheyBecameDue() {
  using std::chrono::milliseconds;
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> first = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDeadlineTimer> second = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  struct Case {
    int timer;  // 0, 1: the deadline timers; 2: the duration timer
    milliseconds offset;
  };
  const std::array<Case, 9> cases = {{{0, milliseconds(6)},
                                      {1, milliseconds(2)},
                                      {0, milliseconds(4)},
                                      {1, milliseconds(6)},
                                      {2, milliseconds(5)},
                                      {0, milliseconds(2)},
                                      {1, milliseconds(-1)},
                                      {2, milliseconds(3)},
                                      {0, milliseconds(-2)}}};
  // When each start is due: exactly, for a deadline; for a duration, between
  // the readings before and after its Start.
  struct Due {
    TimePoint earliest;
    TimePoint latest;
  };
  std::vector<Due> due;
  const TimePoint now = steady->Now();
  for (const Case& entry : cases) {
    ITimer::CompletionCallback done = this->journal_->For(static_cast<int>(due.size()));
    const Duration offset = ConformanceDetail::kSetUp + entry.offset;
    if (entry.timer == 2) {
      const TimePoint before = steady->Now();
      EXPECT_NE(delay->StartWithReason(offset, std::move(done)), nullptr);
      due.push_back({before + offset, steady->Now() + offset});
    } else {
      EXPECT_NE((entry.timer == 0 ? first : second)->StartWithReason(now + offset, std::move(done)),
                nullptr);
      due.push_back({now + offset, now + offset});
    }
  }
  const auto firstDue = std::min_element(
      due.begin(), due.end(),
      [](const Due& one, const Due& other) { return one.earliest < other.earliest; });
  if (!MadeInTime(*steady, firstDue->earliest)) {
    GTEST_SKIP() << "the starts were not made in time";
  }
  // One step covers every due time: a manual timer then has them all due at
  // once and must order them itself.
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kSetUp + milliseconds(8),
                                 [&] { return this->journal_->Count() == due.size(); }));
  const std::vector<int> order = this->journal_->Order();
  ASSERT_EQ(order.size(), due.size());
  std::vector<std::size_t> position(due.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    position.at(static_cast<std::size_t>(order[i])) = i;
  }
  for (std::size_t one = 0; one < due.size(); ++one) {
    for (std::size_t other = 0; other < due.size(); ++other) {
      const bool tie = due[one].earliest == due[one].latest &&
                       due[one].latest == due[other].earliest &&
                       due[other].earliest == due[other].latest;
      if (due[one].latest < due[other].earliest || (tie && one < other)) {
        EXPECT_LT(position[one], position[other])
            << "start " << one << " came after start " << other;
      }
    }
  }
}

// Contract point 5: 200 system deadline timers, each with a clock of its own
// from the factory, due at one instant, complete in start order; so do 200
// steady ones. They are started in an order unlike the order of creation.
template <typename DriverType>
void TimerConformance<DriverType>::TiesAcrossClocksCompleteInStartOrder() {
  constexpr int kTimers = 200;
  constexpr int kStride = 7;  // coprime with kTimers: visits every timer once
  Factory& factory = *this->factory_;
  for (const bool system : {true, false}) {
    std::vector<std::shared_ptr<IDeadlineTimer>> timers;
    timers.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(system ? factory.CreateSystemDeadlineTimer()
                              : factory.CreateSteadyDeadlineTimer());
    }
    const std::shared_ptr<IClock> clock =
        system ? std::shared_ptr<IClock>(factory.CreateSystemClock())
               : std::shared_ptr<IClock>(factory.CreateSteadyClock());
    const TimePoint due = clock->Now() + ConformanceDetail::kSetUp;
    const int base = system ? 0 : kTimers;
    for (int i = 0; i < kTimers; ++i) {
      const auto which = static_cast<std::size_t>(i * kStride % kTimers);
      EXPECT_NE(timers[which]->StartWithReason(due, this->journal_->For(base + i)), nullptr);
    }
    EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kSetUp, [&] {
      return this->journal_->Count() == static_cast<std::size_t>(base + kTimers);
    })) << (system ? "system" : "steady");
  }
  std::vector<int> order(static_cast<std::size_t>(2 * kTimers));
  std::iota(order.begin(), order.end(), 0);
  EXPECT_EQ(this->journal_->Order(), order);
}

// Contract point 5: a round runs the SecondOutcomes queued so far, in the
// order of their Cancels, before the starts found due, furthest past first.
template <typename DriverType>
void TimerConformance<DriverType>::QueuedSecondOutcomesRunBeforeDueStarts() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const TimePoint due = steady->Now() + ConformanceDetail::kSetUp;
  TimerId* const cancelledFirst =
      delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2));
  TimerId* const cancelledSecond =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(3));
  std::atomic<bool> cancels{false};
  // Acts only when it fires: the timers it touches may be gone by a
  // SecondOutcome at teardown (after a skip or a failed expectation).
  const auto trigger = [&](Reason reason) {
    if (reason != Reason::FirstOutcome) return;
    cancels = delay->Cancel(cancelledFirst) && timer->Cancel(cancelledSecond);
    const TimePoint now = steady->Now();
    timer->StartWithReason(now, this->journal_->For(5));
    timer->StartWithReason(now - ConformanceDetail::kStep, this->journal_->For(4));
  };
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(0, trigger)), nullptr);
  ASSERT_NE(timer->StartWithReason(due, this->journal_->For(1)), nullptr);
  if (!MadeInTime(*steady, due)) GTEST_SKIP() << "the starts were not made in time";
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 6; }));
  EXPECT_TRUE(cancels.load());
  EXPECT_EQ(this->journal_->Order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Contract point 6: a callback may start and cancel, destroy another timer and
// destroy its own; a destroyed timer's starts have completed when its
// destructor returns, even inside a callback.
template <typename DriverType>
void TimerConformance<DriverType>::CallbacksMayStartCancelAndDestroyTimers() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  std::shared_ptr<IDeadlineTimer> own = factory.CreateDeadlineTimer(steady);
  std::shared_ptr<IDurationTimer> other = factory.CreateDurationTimer();
  const std::shared_ptr<IDurationTimer> survivor = factory.CreateDurationTimer();
  TimerId* const cancelled =
      survivor->StartWithReason(ConformanceDetail::kFar, this->journal_->For(1));
  ASSERT_NE(other->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2)), nullptr);
  ASSERT_NE(own->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(3)),
            nullptr);
  std::atomic<bool> done{false};
  bool cancelledIt = false;
  int completedOnDestruction = 0;
  // The callback may run before Start returns; it waits for that, since it
  // destroys the timer being started.
  ConformanceDetail::Latch started;
  const auto callback = [&](Reason) {
    if (!started.Wait()) return;
    cancelledIt = survivor->Cancel(cancelled);
    survivor->StartWithReason(Duration::zero(), this->journal_->For(4));
    own->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(5));
    other.reset();
    completedOnDestruction += this->journal_->TimesCompleted(2);
    own.reset();  // from inside one of its own callbacks
    completedOnDestruction += this->journal_->TimesCompleted(3) + this->journal_->TimesCompleted(5);
    done.store(true);
  };
  TimerId* const first = own->StartWithReason(steady->Now(), this->journal_->For(0, callback));
  started.Signal();
  ASSERT_NE(first, nullptr);
  this->PumpUntil([&] { return done.load(); }, "a callback destroying its own timer");
  EXPECT_TRUE(cancelledIt);
  EXPECT_EQ(completedOnDestruction, 3) << "a destroyed timer's starts had not completed";
  EXPECT_TRUE(this->Eventually([&] { return this->journal_->Count() == 6; }));
  const std::array<Reason, 6> expected = {Reason::FirstOutcome,  Reason::SecondOutcome,
                                          Reason::SecondOutcome, Reason::SecondOutcome,
                                          Reason::FirstOutcome,  Reason::SecondOutcome};
  for (int start = 0; start < 6; ++start) {
    EXPECT_TRUE(this->CompletedOnce(start, expected.at(static_cast<std::size_t>(start))));
  }
}

// Contract points 3 and 6: a callback may destroy the factory; every pending
// start then completes once with SecondOutcome, and the timers that outlive
// the factory stay safe to use.
template <typename DriverType>
void TimerConformance<DriverType>::ACallbackMayDestroyTheFactory() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  TimerId* const pending =
      timer->StartWithReason(steady->Now() + ConformanceDetail::kFar, this->journal_->For(1));
  TimerId* const pendingDelay =
      delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(2));
  std::atomic<bool> done{false};
  TimerId* late = nullptr;
  // The callback may run before Start returns; it waits for that, since it
  // destroys the factory of the timer being started.
  ConformanceDetail::Latch started;
  const auto destroyFactory = [&](Reason) {
    if (!started.Wait()) return;
    this->driver_.DestroyFactory();
    late = delay->StartWithReason(Duration::zero(), this->journal_->For(3));
    done.store(true);
  };
  TimerId* const first =
      timer->StartWithReason(steady->Now(), this->journal_->For(0, destroyFactory));
  started.Signal();
  ASSERT_NE(first, nullptr);
  this->PumpUntil([&] { return done.load(); }, "a callback destroying the factory");
  this->factory_ = nullptr;
  EXPECT_TRUE(
      this->Awaited([&] { return this->journal_->Count() == (late != nullptr ? 4U : 3U); }));
  ASSERT_FALSE(this->journal_->Order().empty());
  EXPECT_EQ(this->journal_->Order().front(), 0);
  for (int start = 1; start < 4; ++start) {
    if (start == 3 && late == nullptr) continue;
    EXPECT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
  }
  EXPECT_FALSE(timer->IsPending(pending));
  EXPECT_FALSE(timer->Cancel(pending));
  EXPECT_FALSE(delay->Cancel(pendingDelay));
}

// Contract point 3: destroying a timer completes its pending starts, and the
// SecondOutcomes its earlier Cancels queued, before the destructor returns;
// the pending ones on the destroying thread. Other timers are not touched.
template <typename DriverType>
void TimerConformance<DriverType>::DestroyingATimerCompletesItsStartsBeforeReturning() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IDeadlineTimer> bystander = factory.CreateDeadlineTimer(steady);
  const TimePoint far = steady->Now() + ConformanceDetail::kFar;
  ASSERT_NE(timer->StartWithReason(far, this->journal_->For(0)), nullptr);
  ASSERT_NE(timer->StartWithReason(far, this->journal_->For(1)), nullptr);
  ASSERT_TRUE(timer->Cancel(timer->StartWithReason(far, this->journal_->For(2))));
  ASSERT_NE(delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(3)), nullptr);
  TimerId* const untouched = bystander->StartWithReason(far, this->journal_->For(4));

  const std::weak_ptr<IDeadlineTimer> watchTimer = timer;
  const std::weak_ptr<IDurationTimer> watchDelay = delay;
  timer.reset();
  ASSERT_TRUE(watchTimer.expired()) << "the suite's pointer was not the timer's only owner";
  EXPECT_EQ(this->journal_->Count(), 3U) << "the destructor returned with starts not completed";
  delay.reset();
  ASSERT_TRUE(watchDelay.expired()) << "the suite's pointer was not the timer's only owner";
  EXPECT_EQ(this->journal_->Count(), 4U) << "the destructor returned with starts not completed";
  for (const int start : {0, 1, 3}) {
    ASSERT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
    EXPECT_EQ(this->journal_->Of(start)[0].thread, std::this_thread::get_id())
        << "start " << start << " did not complete on the destroying thread";
  }
  this->driver_.Settle();
  EXPECT_EQ(this->journal_->Count(), 4U);
  EXPECT_TRUE(bystander->IsPending(untouched));
}

// Contract point 3: destroying the factory completes every pending start of
// every timer, and the queued SecondOutcomes, before it returns. The timers
// outlive it safely: old ids give false, and a new start is refused (null) or
// completes exactly once.
template <typename DriverType>
void TimerConformance<DriverType>::DestroyingTheFactoryCompletesEveryStart() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  const std::shared_ptr<IDeadlineTimer> steady = factory.CreateSteadyDeadlineTimer();
  const std::shared_ptr<IDeadlineTimer> system = factory.CreateSystemDeadlineTimer();
  const TimePoint steadyFar = factory.CreateSteadyClock()->Now() + ConformanceDetail::kFar;
  const TimePoint systemFar = factory.CreateSystemClock()->Now() + ConformanceDetail::kFar;
  const std::vector<std::pair<ITimer*, TimerId*>> starts = {
      {delay.get(), delay->StartWithReason(ConformanceDetail::kFar, this->journal_->For(0))},
      {steady.get(), steady->StartWithReason(steadyFar, this->journal_->For(1))},
      {system.get(), system->StartWithReason(systemFar, this->journal_->For(2))},
      {steady.get(), steady->StartWithReason(steadyFar, this->journal_->For(3))}};
  ASSERT_TRUE(steady->Cancel(starts[3].second));
  this->driver_.DestroyFactory();
  this->factory_ = nullptr;
  EXPECT_EQ(this->journal_->Count(), 4U) << "the factory's destructor returned with starts pending";
  for (int start = 0; start < 4; ++start) {
    EXPECT_TRUE(this->CompletedOnce(start, Reason::SecondOutcome));
  }
  for (const auto& start : starts) {
    EXPECT_FALSE(start.first->IsPending(start.second));
    EXPECT_FALSE(start.first->Cancel(start.second));
  }
  TimerId* const late = delay->StartWithReason(Duration::zero(), this->journal_->For(4));
  if (late != nullptr) {
    EXPECT_TRUE(this->Awaited([&] { return this->journal_->TimesCompleted(4) == 1; }));
    EXPECT_FALSE(delay->IsPending(late));
  }
  EXPECT_EQ(this->journal_->TimesCompleted(4), late != nullptr ? 1 : 0);
}

// Contract points 1 to 3 when a factory's destructor races Cancels from other
// threads (its timers outlive it, as the header allows): every start completes
// exactly once with SecondOutcome, all before the destructor returns, none
// inside a Cancel. Rounds of fresh factories
// then reuse what the earlier ones gave back: a start's record released twice
// shows as two pending starts with one id, or as a start completed twice or
// never.
template <typename DriverType>
void TimerConformance<DriverType>::CancelsRacingTheFactorysDestructionCompleteEachStartOnce() {
  using ConformanceDetail::kFar;
  constexpr int kRounds = 40;
  constexpr int kTimers = 4;
  constexpr int kStartsPerTimer = 64;
  constexpr std::size_t kCancellers = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (round > 0) this->factory_ = &this->driver_.NewFactory();
    Factory& factory = *this->factory_;
    const auto journal = std::make_shared<Journal>();
    const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
    std::vector<std::shared_ptr<ITimer>> timers;
    struct Started {
      ITimer* timer;
      TimerId* id;
    };
    std::vector<Started> starts;
    std::set<TimerId*> distinct;
    for (int timer = 0; timer < kTimers; ++timer) {
      const std::shared_ptr<IDurationTimer> delay =
          timer % 2 == 0 ? factory.CreateDurationTimer() : nullptr;
      const std::shared_ptr<IDeadlineTimer> deadline =
          timer % 2 == 0 ? nullptr : factory.CreateDeadlineTimer(steady);
      for (int i = 0; i < kStartsPerTimer; ++i) {
        const int start = static_cast<int>(starts.size());
        TimerId* const id =
            delay ? delay->StartWithReason(kFar, journal->For(start))
                  : deadline->StartWithReason(steady->Now() + kFar, journal->For(start));
        ASSERT_NE(id, nullptr);
        ASSERT_TRUE(distinct.insert(id).second) << "two pending starts were given one id";
        starts.push_back({delay ? static_cast<ITimer*>(delay.get()) : deadline.get(), id});
      }
      timers.push_back(delay ? std::shared_ptr<ITimer>(delay) : std::shared_ptr<ITimer>(deadline));
    }
    // Each canceller takes every kCancellers-th start, from the moment the
    // destruction begins.
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> cancellers;
    for (std::size_t canceller = 0; canceller < kCancellers; ++canceller) {
      cancellers.emplace_back([&, canceller] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (std::size_t start = canceller; start < starts.size(); start += kCancellers) {
          journal->Cancel(*starts[start].timer, starts[start].id);
        }
      });
    }
    while (ready.load() < kCancellers) std::this_thread::yield();
    go = true;
    // Some rounds let the cancellers run ahead, so that the destruction
    // meets them at different points of their lists.
    for (int spin = 0; spin < (round % 4) * 16; ++spin) std::this_thread::yield();
    this->driver_.DestroyFactory();
    this->factory_ = nullptr;
    const std::size_t atReturn = journal->Count();
    for (std::thread& canceller : cancellers) canceller.join();
    EXPECT_EQ(atReturn, starts.size()) << "the factory's destructor returned with starts pending";
    for (std::size_t start = 0; start < starts.size(); ++start) {
      const std::vector<ConformanceDetail::Completion> done = journal->Of(static_cast<int>(start));
      ASSERT_EQ(done.size(), 1U) << "start " << start << " completed " << done.size() << " times";
      EXPECT_EQ(done[0].reason, Reason::SecondOutcome) << "start " << start;
      EXPECT_FALSE(done[0].insideCancel)
          << "start " << start << ": SecondOutcome ran inside Cancel";
      EXPECT_FALSE(starts[start].timer->IsPending(starts[start].id)) << "start " << start;
      EXPECT_FALSE(starts[start].timer->Cancel(starts[start].id)) << "start " << start;
    }
  }
}

// Contract point 3, the commonest pattern: an owner whose callbacks capture
// `this`, destroyed on this thread while its callback runs on another. The
// owner's destruction must wait for that callback to return (a timer that
// does not lets it use freed memory: AddressSanitizer and ThreadSanitizer
// report it) and complete the owner's pending start before returning.
template <typename DriverType>
void TimerConformance<DriverType>::DestroyingAnOwnerWaitsForItsRunningCallback() {
  using ConformanceDetail::Owner;
  const auto shared = std::make_shared<Owner::Shared>();
  auto owner = std::make_unique<Owner>(this->factory_->CreateDurationTimer(), shared);
  owner->StartWaiting();
  {
    const ConformanceDetail::Pump pump(this->driver_);
    if (!shared->running.Wait()) {
      shared->destroying.Signal();
      FAIL() << "the owner's callback did not run";
    }
    shared->destroying.Signal();
    owner.reset();
    EXPECT_TRUE(shared->returned.load())
        << "the timer's destructor returned while its callback was running";
    EXPECT_EQ(shared->secondOutcomes.load(), 1)
        << "the timer's destructor returned with a start pending";
  }
}

// Contract point 3: destroying a timer from inside one of its own callbacks
// does not wait for that callback, and completes the timer's pending start.
template <typename DriverType>
void TimerConformance<DriverType>::DestroyingAnOwnerFromItsOwnCallbackDoesNotWait() {
  using ConformanceDetail::Owner;
  const auto shared = std::make_shared<Owner::Shared>();
  shared->self = std::make_unique<Owner>(this->factory_->CreateDurationTimer(), shared);
  shared->self->StartSelfDestroy();
  this->PumpUntil([&] { return shared->selfDestroyed.load(); },
                  "a callback destroying its own timer");
  EXPECT_EQ(shared->secondOutcomes.load(), 1);
}

// Contract point 7: an empty completion callback is accepted and completes as
// usual, with nothing to run, however the start ends; the timers go on
// working afterwards.
template <typename DriverType>
void TimerConformance<DriverType>::EmptyCompletionCallbacksCompleteAsUsual() {
  Factory& factory = *this->factory_;
  const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(steady);
  const std::shared_ptr<IDurationTimer> delay = factory.CreateDurationTimer();
  std::shared_ptr<IDurationTimer> doomed = factory.CreateDurationTimer();
  TimerId* const expires = timer->StartWithReason(steady->Now(), {});
  TimerId* const delayExpires = delay->StartWithReason(Duration::zero(), {});
  TimerId* const cancelled = delay->StartWithReason(ConformanceDetail::kFar, {});
  ASSERT_NE(expires, nullptr);
  ASSERT_NE(delayExpires, nullptr);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_NE(doomed->StartWithReason(ConformanceDetail::kFar, {}), nullptr);
  EXPECT_TRUE(delay->Cancel(cancelled));
  doomed.reset();
  EXPECT_TRUE(this->AdvanceUntil(ConformanceDetail::kStep, [&] {
    return !timer->IsPending(expires) && !delay->IsPending(delayExpires);
  }));
  ASSERT_NE(timer->StartWithReason(steady->Now(), this->journal_->For(0)), nullptr);
  ASSERT_NE(delay->StartWithReason(Duration::zero(), this->journal_->For(1)), nullptr);
  EXPECT_TRUE(
      this->AdvanceUntil(ConformanceDetail::kStep, [&] { return this->journal_->Count() == 2; }));
  for (const ConformanceDetail::Completion& done : this->journal_->All()) {
    EXPECT_EQ(done.reason, Reason::FirstOutcome) << "start " << done.start;
  }
}

// Contract points 1 to 3 under seeded random sequences of starts (past, near
// and far, on three kinds of timer), Cancels of known, stale and other
// timers' ids, timer destruction and moves of time: every start completes
// exactly once; Cancel returns false for a start whose callback has begun and
// true only for one that then completes with SecondOutcome; a destroyed
// timer's starts have completed when its destructor returns.
template <typename DriverType>
void TimerConformance<DriverType>::RandomSequencesCompleteEveryStartOnce() {
  using ConformanceDetail::kFar;
  using ConformanceDetail::kStep;
  constexpr int kSeeds = 10;
  constexpr int kSteps = 60;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const auto journal = std::make_shared<Journal>();
    Factory& factory = *this->factory_;
    const std::shared_ptr<IClock> steady = factory.CreateSteadyClock();
    std::array<std::shared_ptr<ITimer>, 3> timers;
    const auto make = [&](std::size_t which) -> std::shared_ptr<ITimer> {
      if (which == 0) return factory.CreateDeadlineTimer(steady);
      if (which == 1) return factory.CreateDurationTimer();
      return factory.CreateSteadyDeadlineTimer();
    };
    for (std::size_t which = 0; which < timers.size(); ++which) timers[which] = make(which);
    struct Started {
      std::size_t timer;
      TimerId* id;
      bool far;        // due at kFar: completes only when cancelled or destroyed
      bool destroyed;  // its timer has been destroyed since
    };
    std::vector<Started> starts;
    std::vector<int> cancelledTrue;
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    const auto pick = [&random](int below) {
      return std::uniform_int_distribution<int>(0, below - 1)(random);
    };
    for (int step = 0; step < kSteps; ++step) {
      const int action = pick(10);
      if (action < 5) {
        const auto which = static_cast<std::size_t>(pick(3));
        const Duration offset = pick(8) == 0 ? kFar : (pick(7) - 2) * kStep;
        const int start = static_cast<int>(starts.size());
        TimerId* const id =
            which == 1 ? std::dynamic_pointer_cast<IDurationTimer>(timers[which])
                             ->StartWithReason(offset, journal->For(start))
                       : std::dynamic_pointer_cast<IDeadlineTimer>(timers[which])
                             ->StartWithReason(steady->Now() + offset, journal->For(start));
        ASSERT_NE(id, nullptr);
        starts.push_back({which, id, offset == kFar, false});
      } else if (action < 8 && !starts.empty()) {
        const auto start = static_cast<std::size_t>(pick(static_cast<int>(starts.size())));
        const auto which = pick(4) == 0 ? static_cast<std::size_t>(pick(3)) : starts[start].timer;
        const bool begun = journal->TimesCompleted(static_cast<int>(start)) > 0;
        const bool cancelled = journal->Cancel(*timers[which], starts[start].id);
        if (begun || which != starts[start].timer || starts[start].destroyed) {
          EXPECT_FALSE(cancelled) << "start " << start;
        }
        if (cancelled) cancelledTrue.push_back(static_cast<int>(start));
      } else if (action < 9) {
        const auto which = static_cast<std::size_t>(pick(3));
        timers[which].reset();
        for (std::size_t start = 0; start < starts.size(); ++start) {
          if (starts[start].timer != which || starts[start].destroyed) continue;
          starts[start].destroyed = true;
          EXPECT_EQ(journal->TimesCompleted(static_cast<int>(start)), 1)
              << "start " << start << " was not complete when its timer's destructor returned";
        }
        timers[which] = make(which);
      } else {
        this->driver_.Advance(kStep);
        this->driver_.Settle();
      }
    }
    const std::size_t count = starts.size();
    // Everything but the far starts becomes due and completes.
    EXPECT_TRUE(this->AdvanceUntil(5 * kStep, [&] {
      for (std::size_t start = 0; start < count; ++start) {
        if (!starts[start].far && journal->TimesCompleted(static_cast<int>(start)) == 0) {
          return false;
        }
      }
      return true;
    }));
    for (std::shared_ptr<ITimer>& timer : timers) timer.reset();
    EXPECT_TRUE(this->Eventually([&] { return journal->Count() >= count; }));
    for (std::size_t start = 0; start < count; ++start) {
      EXPECT_EQ(journal->TimesCompleted(static_cast<int>(start)), 1) << "start " << start;
    }
    for (const int start : cancelledTrue) {
      const std::vector<ConformanceDetail::Completion> done = journal->Of(start);
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done[0].reason, Reason::SecondOutcome) << "start " << start;
    }
  }
}

// NOLINTEND(readability-function-cognitive-complexity,readability-magic-numbers)

}  // namespace Quorin::Time::Testing

// Instantiates the conformance suite for `DriverType` (default-constructible,
// derived from Quorin::Time::Testing::TimerDriver) as the GoogleTest suite
// <Prefix>Conformance, whose fixture it also declares under that name. Use it
// once, at namespace scope, in a test file.
#define QUORIN_TIME_TIMER_CONFORMANCE_TESTS(Prefix, DriverType)                                  \
  using Prefix##Conformance = ::Quorin::Time::Testing::TimerConformance<DriverType>;             \
  TEST_F(Prefix##Conformance, FirstOutcomeComesAtItsTimeNeverBefore) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(FirstOutcomeComesAtItsTimeNeverBefore);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, NothingCompletesOneMicrosecondBeforeItsDueTime) {                  \
    QUORIN_TIME_CONFORMANCE_CHECK_(NothingCompletesOneMicrosecondBeforeItsDueTime);              \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelCompletesWithTheSecondOutcomeOutsideCancel) {                \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelCompletesWithTheSecondOutcomeOutsideCancel);            \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelWinsUntilTheCallbackBegins) {                                \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelWinsUntilTheCallbackBegins);                            \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ACallbackCancellingADueSiblingWins) {                              \
    QUORIN_TIME_CONFORMANCE_CHECK_(ACallbackCancellingADueSiblingWins);                          \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ADueStartCancelledAtOnceCompletesOnce) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(ADueStartCancelledAtOnceCompletesOnce);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, IsPendingUntilTheCallbackBegins) {                                 \
    QUORIN_TIME_CONFORMANCE_CHECK_(IsPendingUntilTheCallbackBegins);                             \
  }                                                                                              \
  TEST_F(Prefix##Conformance, IdsAreUniqueAcrossFactories) {                                     \
    QUORIN_TIME_CONFORMANCE_CHECK_(IdsAreUniqueAcrossFactories);                                 \
  }                                                                                              \
  TEST_F(Prefix##Conformance, TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart) {     \
    QUORIN_TIME_CONFORMANCE_CHECK_(TwoFactoriesStartingAndCancellingInTurnKeepTheirStartsApart); \
  }                                                                                              \
  TEST_F(Prefix##Conformance, UnknownIdsGiveFalse) {                                             \
    QUORIN_TIME_CONFORMANCE_CHECK_(UnknownIdsGiveFalse);                                         \
  }                                                                                              \
  TEST_F(Prefix##Conformance, StartsCompleteInTheOrderTheyBecameDue) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(StartsCompleteInTheOrderTheyBecameDue);                       \
  }                                                                                              \
  TEST_F(Prefix##Conformance, TiesAcrossClocksCompleteInStartOrder) {                            \
    QUORIN_TIME_CONFORMANCE_CHECK_(TiesAcrossClocksCompleteInStartOrder);                        \
  }                                                                                              \
  TEST_F(Prefix##Conformance, QueuedSecondOutcomesRunBeforeDueStarts) {                          \
    QUORIN_TIME_CONFORMANCE_CHECK_(QueuedSecondOutcomesRunBeforeDueStarts);                      \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CallbacksMayStartCancelAndDestroyTimers) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(CallbacksMayStartCancelAndDestroyTimers);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, ACallbackMayDestroyTheFactory) {                                   \
    QUORIN_TIME_CONFORMANCE_CHECK_(ACallbackMayDestroyTheFactory);                               \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingATimerCompletesItsStartsBeforeReturning) {               \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingATimerCompletesItsStartsBeforeReturning);           \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingTheFactoryCompletesEveryStart) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingTheFactoryCompletesEveryStart);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, CancelsRacingTheFactorysDestructionCompleteEachStartOnce) {        \
    QUORIN_TIME_CONFORMANCE_CHECK_(CancelsRacingTheFactorysDestructionCompleteEachStartOnce);    \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingAnOwnerWaitsForItsRunningCallback) {                     \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingAnOwnerWaitsForItsRunningCallback);                 \
  }                                                                                              \
  TEST_F(Prefix##Conformance, DestroyingAnOwnerFromItsOwnCallbackDoesNotWait) {                  \
    QUORIN_TIME_CONFORMANCE_CHECK_(DestroyingAnOwnerFromItsOwnCallbackDoesNotWait);              \
  }                                                                                              \
  TEST_F(Prefix##Conformance, EmptyCompletionCallbacksCompleteAsUsual) {                         \
    QUORIN_TIME_CONFORMANCE_CHECK_(EmptyCompletionCallbacksCompleteAsUsual);                     \
  }                                                                                              \
  TEST_F(Prefix##Conformance, RandomSequencesCompleteEveryStartOnce) {                           \
    QUORIN_TIME_CONFORMANCE_CHECK_(RandomSequencesCompleteEveryStartOnce);                       \
  }

// One check, or its skip when the driver names it a known fault.
#define QUORIN_TIME_CONFORMANCE_CHECK_(Check)                        \
  if (const char* const knownFault = this->KnownFault(#Check)) {     \
    GTEST_SKIP() << "known to fail on this factory: " << knownFault; \
  }                                                                  \
  Check()
