// RetryWithBackoff.h: retry an operation, waiting longer after each failure,
// until it succeeds or a timeout passes. Application code: it knows nothing
// but Factory, so a test can hand it a ManualTimerFactory.
#pragma once

#include <functional>
#include <memory>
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
// attempts. Callbacks run on the timers' threads; one Run at a time.
class Retrier {
 public:
  using Attempt = std::function<bool()>;
  using Done = std::function<void(bool succeeded, int attempts)>;

  Retrier(Quorin::Time::Factory& factory, RetryPolicy policy)
      : policy_(policy),
        clock_(factory.CreateSteadyClock()),
        backoff_(factory.CreateDurationTimer()),
        deadline_(factory.CreateSteadyDeadlineTimer()) {}

  void Run(Attempt attempt, Done done) {
    attempt_ = std::move(attempt);
    done_ = std::move(done);
    attempts_ = 0;
    delay_ = policy_.firstDelay;
    deadlineId_ = deadline_->Start(clock_->Now() + policy_.timeout, [this] { Finish(false); }, {});
    Try();
  }

 private:
  void Try() {
    ++attempts_;
    if (attempt_()) {
      Finish(true);
      return;
    }
    backoffId_ = backoff_->Start(delay_, [this] { Try(); }, {});
    delay_ = delay_ >= policy_.maxDelay / 2 ? policy_.maxDelay : delay_ * 2;
  }

  void Finish(bool succeeded) {
    // Whichever timer is still pending is stopped; its second callback is
    // empty, so stopping it runs nothing.
    backoff_->Cancel(backoffId_);
    deadline_->Cancel(deadlineId_);
    Done done = std::move(done_);
    done_ = nullptr;
    done(succeeded, attempts_);
  }

  RetryPolicy policy_;
  std::shared_ptr<Quorin::Time::ISteadyClock> clock_;
  std::shared_ptr<Quorin::Time::IDurationTimer> backoff_;
  std::shared_ptr<Quorin::Time::IDeadlineTimer> deadline_;
  Quorin::Time::TimerId* backoffId_ = nullptr;
  Quorin::Time::TimerId* deadlineId_ = nullptr;
  Attempt attempt_;
  Done done_;
  Duration delay_{};
  int attempts_ = 0;
};

}  // namespace Example
