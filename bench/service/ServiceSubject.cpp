// The timer service as an application uses it: the timers' methods called
// from the application's own threads, completions on the service's worker.
#include <time/service/ThreadTimerFactory.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "Subjects.h"

namespace Quorin::ServiceBench {
namespace {

using Quorin::Time::Duration;
using Quorin::Time::IDeadlineTimer;
using Quorin::Time::IDurationTimer;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;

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
    IDurationTimer& timer = *durationTimers_[static_cast<std::size_t>(thread)];
    for (std::size_t i = begin; i < end; ++i) ids_[i] = StartTimeout(timer);
  }

  void Restart(int thread, const std::uint32_t* timers, std::size_t count) override {
    IDurationTimer& timer = *durationTimers_[static_cast<std::size_t>(thread)];
    for (std::size_t k = 0; k < count; ++k) {
      TimerId*& id = ids_[timers[k]];
      timer.Cancel(id);
      id = StartTimeout(timer);
    }
  }

  void StartDeadlines(int thread, std::size_t begin, std::size_t end) override {
    IDeadlineTimer& timer = *deadlineTimers_[static_cast<std::size_t>(thread)];
    FireLog* log = log_;
    for (std::size_t i = begin; i < end; ++i) {
      const TimePoint deadline(Duration(log->deadlineNs[i] / 1000));
      const auto index = static_cast<std::uint32_t>(i);
      if (publicStart_) {
        ids_[i] = timer.Start(
            deadline, [log, index] { log->Complete(index); }, nullptr);
      } else {
        ids_[i] = timer.StartWithReason(deadline, [log, index](ITimer::FinishReason reason) {
          if (reason == ITimer::FinishReason::FirstOutcome) log->Complete(index);
        });
      }
    }
  }

 private:
  TimerId* StartTimeout(IDurationTimer& timer) {
    static constexpr Duration kTimeoutUs = std::chrono::duration_cast<Duration>(kTimeout);
    if (publicStart_) {
      return timer.Start(
          kTimeoutUs, [this] { Expired(); }, [this] { Cancelled(); });
    }
    return timer.StartWithReason(kTimeoutUs, [this](ITimer::FinishReason reason) {
      if (reason == ITimer::FinishReason::SecondOutcome) {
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
  Quorin::Time::Service::ThreadTimerFactory factory_;
  std::vector<std::shared_ptr<IDurationTimer>> durationTimers_;
  std::vector<std::shared_ptr<IDeadlineTimer>> deadlineTimers_;
  std::vector<TimerId*> ids_;
};

}  // namespace

std::unique_ptr<Subject> MakeServiceSubject(const SubjectSetup& setup, bool publicStart) {
  return std::make_unique<ServiceSubject>(setup, publicStart);
}

}  // namespace Quorin::ServiceBench
