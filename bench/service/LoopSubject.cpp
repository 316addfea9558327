// LoopTimerFactory as a loop drives it: the one driving thread is the loop's
// thread; it runs each batch of work inside its own loop step and then calls
// RunDue, which delivers the SecondOutcomes of the batch's cancels (counted)
// and whatever is due. Between steps the loop sleeps for TimeUntilDue.
#include <time/service/LoopTimerFactory.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "Loads.h"
#include "Subjects.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorin::ServiceBench {
namespace {

class LoopSubject final : public Subject {
 public:
  LoopSubject(const SubjectSetup& setup, bool publicStart)
      : publicStart_(publicStart), log_(setup.log), ids_(setup.timers) {
    // Every request comes from the loop's own thread, between calls to
    // RunDue: the loop needs no wake.
    if (log_ == nullptr) {
      durationTimer_ = factory_.CreateDurationTimer();
    } else {
      deadlineTimer_ = factory_.CreateSteadyDeadlineTimer();
    }
  }

  ~LoopSubject() override {
    // Pending starts complete with SecondOutcome as their timer goes.
    durationTimer_.reset();
    deadlineTimer_.reset();
  }

  bool RunsOnCaller() const override { return true; }
  // The loop step after a batch: RunDue, again while TimeUntilDue says
  // zero (as a loop polls again before it sleeps), which runs what the
  // batch's cancels queued.
  void Poll() override { Step(); }
  void Settle() override { Step(); }

  // The loop: sleeps for TimeUntilDue (as epoll_wait's timeout would) and
  // runs what is due, until every timer of the load has fired.
  void RunUntilFired() override {
#if defined(__linux__)
    // As the service's worker does: no timer slack on the loop's sleeps
    // (50 us by default), which would otherwise add to every lateness.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    const std::size_t timers = ids_.size();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
    while (log_->fired.load(std::memory_order_relaxed) < timers) {
      const std::chrono::nanoseconds wait = factory_.TimeUntilDue();
      if (wait > std::chrono::nanoseconds(0)) {
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1)));
      }
      factory_.RunDue();
      if (Clock::now() > giveUp) {
        std::fprintf(stderr, "loop factory: %zu of %zu timers completed after 120 s\n",
                     log_->fired.load(), timers);
        std::abort();
      }
    }
  }

  // The loop makes its starts in steps of kBatch, each ending in RunDue, as
  // it makes the churn's pairs.
  void StartTimeouts(int /*thread*/, std::size_t begin, std::size_t end) override {
    for (std::size_t i = begin; i < end; ++i) {
      ids_[i] = StartTimeout();
      if ((i + 1 - begin) % kBatch == 0) Step();
    }
    Step();
  }

  void Restart(int /*thread*/, const std::uint32_t* timers, std::size_t count) override {
    Time::IDurationTimer& timer = *durationTimer_;
    for (std::size_t k = 0; k < count; ++k) {
      Time::TimerId*& id = ids_[timers[k]];
      timer.Cancel(id);
      id = StartTimeout();
    }
  }

  // The cancels' SecondOutcomes run in the loop's RunDue; the last batch's
  // may still be queued.
  void AwaitCancellations(std::uint64_t cancels) override {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
    while (cancelled_ < cancels) {
      factory_.RunDue();
      if (Clock::now() > giveUp) {
        std::fprintf(stderr, "loop factory: cancellations still not run after 120 s\n");
        std::abort();
      }
    }
  }

  void StartDeadlines(int /*thread*/, std::size_t begin, std::size_t end) override {
    Time::IDeadlineTimer& timer = *deadlineTimer_;
    FireLog* log = log_;
    for (std::size_t i = begin; i < end; ++i) {
      const Time::TimePoint deadline(Time::Duration(log->deadlineNs[i] / 1000));
      const auto index = static_cast<std::uint32_t>(i);
      if (publicStart_) {
        ids_[i] = timer.Start(
            deadline, [log, index] { log->Complete(index); }, nullptr);
      } else {
        ids_[i] = timer.StartWithReason(deadline, [log, index](Time::ITimer::FinishReason reason) {
          if (reason == Time::ITimer::FinishReason::FirstOutcome) log->Complete(index);
        });
      }
      if ((i + 1 - begin) % kBatch == 0) Step();
    }
    Step();
  }

 private:
  void Step() {
    for (int turn = 0; turn < 64; ++turn) {
      factory_.RunDue();
      if (factory_.TimeUntilDue() > std::chrono::nanoseconds(0)) return;
    }
  }

  Time::TimerId* StartTimeout() {
    static constexpr Time::Duration kTimeoutUs =
        std::chrono::duration_cast<Time::Duration>(kTimeout);
    if (publicStart_) {
      return durationTimer_->Start(
          kTimeoutUs, [this] { ++expired_; }, [this] { ++cancelled_; });
    }
    return durationTimer_->StartWithReason(kTimeoutUs, [this](Time::ITimer::FinishReason reason) {
      if (reason == Time::ITimer::FinishReason::SecondOutcome) {
        ++cancelled_;
      } else {
        ++expired_;
      }
    });
  }

  const bool publicStart_;
  FireLog* const log_;
  // Written and read on the loop's thread only.
  std::uint64_t cancelled_ = 0;
  std::uint64_t expired_ = 0;
  Time::Service::LoopTimerFactory factory_;
  std::shared_ptr<Time::IDurationTimer> durationTimer_;
  std::shared_ptr<Time::IDeadlineTimer> deadlineTimer_;
  std::vector<Time::TimerId*> ids_;
};

}  // namespace

std::unique_ptr<Subject> MakeLoopSubject(const SubjectSetup& setup, bool publicStart) {
  return std::make_unique<LoopSubject>(setup, publicStart);
}

}  // namespace Quorin::ServiceBench
