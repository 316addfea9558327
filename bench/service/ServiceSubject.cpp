// The timer service as an application uses it: the timers' methods called
// from the application's own threads, completions on the service's worker.
#include <time/service/ThreadTimerFactory.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

class ServiceSubject final : public Subject {
 public:
  ServiceSubject(const SubjectSetup& setup, bool publicStart)
      : publicStart_(publicStart), log_(setup.log), ids_(setup.timers) {
    for (int t = 0; t < setup.threads; ++t) {
      if (log_ == nullptr) {
        durationTimers_.push_back(factory_.CreateDurationTimer());
      } else {
        deadlineTimers_.push_back(factory_.CreateSteadyDeadlineTimer());
      }
    }
  }

  ~ServiceSubject() override {
    // Pending starts complete with SecondOutcome as their timers go.
    durationTimers_.clear();
    deadlineTimers_.clear();
  }

  void StartTimeouts(int thread, std::size_t begin, std::size_t end) override {
    Time::IDurationTimer& timer = *durationTimers_[static_cast<std::size_t>(thread)];
    for (std::size_t i = begin; i < end; ++i) ids_[i] = StartTimeout(timer);
  }

  void Restart(int thread, const std::uint32_t* timers, std::size_t count) override {
    Time::IDurationTimer& timer = *durationTimers_[static_cast<std::size_t>(thread)];
    for (std::size_t k = 0; k < count; ++k) {
      Time::TimerId*& id = ids_[timers[k]];
      timer.Cancel(id);
      id = StartTimeout(timer);
    }
  }

  void AwaitCancellations(std::uint64_t cancels) override {
    AwaitCount(cancelled_, cancels, "service");
  }

  // The worker takes in one thread's starts in the order they were made: once
  // a start due at once has completed, it holds every start made before it.
  void Settle() override {
    // Shared: the worker may still be inside set_value when the wait returns.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    durationTimers_.front()->StartWithReason(
        Time::Duration(0), [done](Time::ITimer::FinishReason) { done->set_value(); });
    if (taken.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "service: a start due at once has not completed after 60 s\n");
      std::abort();
    }
  }

  void StartDeadlines(int thread, std::size_t begin, std::size_t end) override {
    Time::IDeadlineTimer& timer = *deadlineTimers_[static_cast<std::size_t>(thread)];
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
    }
  }

 private:
  Time::TimerId* StartTimeout(Time::IDurationTimer& timer) {
    static constexpr Time::Duration kTimeoutUs =
        std::chrono::duration_cast<Time::Duration>(kTimeout);
    if (publicStart_) {
      return timer.Start(
          kTimeoutUs, [this] { Expired(); }, [this] { Cancelled(); });
    }
    return timer.StartWithReason(kTimeoutUs, [this](Time::ITimer::FinishReason reason) {
      if (reason == Time::ITimer::FinishReason::SecondOutcome) {
        Cancelled();
      } else {
        Expired();
      }
    });
  }

  // Run on the worker only: one writer.
  void Cancelled() {
    cancelled_.store(cancelled_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Expired() {
    expired_.store(expired_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  const bool publicStart_;
  FireLog* const log_;
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<std::uint64_t> expired_{0};
  Time::Service::ThreadTimerFactory factory_;
  std::vector<std::shared_ptr<Time::IDurationTimer>> durationTimers_;
  std::vector<std::shared_ptr<Time::IDeadlineTimer>> deadlineTimers_;
  std::vector<Time::TimerId*> ids_;
};

}  // namespace

std::unique_ptr<Subject> MakeServiceSubject(const SubjectSetup& setup, bool publicStart) {
  return std::make_unique<ServiceSubject>(setup, publicStart);
}

}  // namespace Quorin::ServiceBench
