// RetryWithBackoff.h: retry an operation, waiting longer after each failure,
// until it succeeds or a timeout passes. Application code: it knows nothing
// but Factory, so a test can hand it a ManualTimerFactory, and production a
// ThreadTimerFactory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <time/Factory.h>

namespace Example {

using Quorin::Time::Duration;

struct RetryPolicy {
  Duration firstDelay;  // the wait after the first failure
  Duration maxDelay;    // each wait doubles, up to this
  Duration timeout;     // give up this long after Run
};

// Calls `attempt` until it returns true, waiting firstDelay after the first
// failure, then twice as long each time, up to maxDelay. Gives up when the
// timeout passes first. `done` runs once, with the outcome and the number of
// attempts, unless the Retrier is destroyed first. One Run at a time; a new
// one may be started from `done`.
//
// Threads: the timers may run their callbacks on a thread of their own (a
// ThreadTimerFactory's worker) while Run is still going on the caller's, so
// every member that both touch is guarded by one mutex. `attempt` runs with
// it held; `done` runs without it.
class Retrier {
 public:
  using Attempt = std::function<bool()>;
  using Done = std::function<void(bool succeeded, int attempts)>;

  Retrier(Quorin::Time::Factory& factory, RetryPolicy policy)
      : policy_(policy),
        clock_(factory.CreateSteadyClock()),
        backoff_(factory.CreateDurationTimer()),
        deadline_(factory.CreateSteadyDeadlineTimer()) {}
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Ends a Run in progress without calling its `done`. The timers, destroyed
  // next, wait for a callback of theirs running elsewhere; it finds the Run
  // over and returns.
  ~Retrier() {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }

  void Run(Attempt attempt, Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    attempt_ = std::move(attempt);
    done_ = std::move(done);
    running_ = true;
    const std::uint64_t run = ++run_;
    attempts_ = 0;
    delay_ = policy_.firstDelay;
    deadlineId_ =
        deadline_->Start(clock_->Now() + policy_.timeout, [this, run] { OnTimeout(run); }, {});
    Try(lock);
  }

 private:
  // Timer callbacks. Each names its Run: a callback that began before its
  // Cancel could stop it finds that Run over, and does nothing.
  void OnBackoff(std::uint64_t run) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ && run == run_) Try(lock);
  }
  void OnTimeout(std::uint64_t run) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_ && run == run_) Finish(false, lock);
  }

  void Try(std::unique_lock<std::mutex>& lock) {
    ++attempts_;
    if (attempt_()) {
      Finish(true, lock);
      return;
    }
    const std::uint64_t run = run_;
    backoffId_ = backoff_->Start(delay_, [this, run] { OnBackoff(run); }, {});
    delay_ = delay_ >= policy_.maxDelay / 2 ? policy_.maxDelay : delay_ * 2;
  }

  // Ends the Run and calls `done` with the lock released.
  void Finish(bool succeeded, std::unique_lock<std::mutex>& lock) {
    // Whichever timer is still pending is stopped. Cancel never runs a
    // callback itself, so it is safe under the lock; the second callbacks are
    // empty anyway.
    backoff_->Cancel(backoffId_);
    deadline_->Cancel(deadlineId_);
    running_ = false;
    Done done = std::move(done_);
    done_ = nullptr;
    const int attempts = attempts_;
    lock.unlock();
    done(succeeded, attempts);
  }

  const RetryPolicy policy_;
  std::mutex mutex_;  // guards everything below but the clock and the timers
  Attempt attempt_;
  Done done_;
  Duration delay_{};
  int attempts_ = 0;
  bool running_ = false;
  std::uint64_t run_ = 0;
  Quorin::Time::TimerId* backoffId_ = nullptr;
  Quorin::Time::TimerId* deadlineId_ = nullptr;
  std::shared_ptr<Quorin::Time::ISteadyClock> clock_;
  // Last, so destroyed first, while everything their callbacks use is alive.
  std::shared_ptr<Quorin::Time::IDurationTimer> backoff_;
  std::shared_ptr<Quorin::Time::IDeadlineTimer> deadline_;
};

}  // namespace Example
