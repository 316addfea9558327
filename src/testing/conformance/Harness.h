// Harness.h: what the conformance checks share: their constants, bounded
// waits, the journal of completions, the helper thread that drives a factory
// and the callback-owning object of the teardown checks.
//
// Internal to the testing library. Threads: as each part says.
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
#include <thread>
#include <utility>
#include <vector>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing::ConformanceDetail {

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

}  // namespace Quorin::Time::Testing::ConformanceDetail
