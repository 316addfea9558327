#include <time/testing/ManualTimerFactory.h>

#include <stdexcept>
#include <utility>

#include "../core/Saturating.h"
#include "../core/Wrapping.h"
#include "ManualScheduler.h"

namespace Quorin::Time::Testing {

namespace {

using Detail::ManualScheduler;

// `time` + `step`, held at TimePoint::max() or min() instead of wrapping.
TimePoint SaturatingAdd(TimePoint time, Duration step) noexcept {
  return TimePoint(
      Duration(Quorin::Detail::SaturatingAdd(time.time_since_epoch().count(), step.count())));
}

// What both kinds of timer share: the scheduler, and Cancel, IsPending and
// completion at destruction for the starts this object made.
template <typename Interface>
class ManualTimer : public Interface {
 public:
  explicit ManualTimer(std::shared_ptr<ManualScheduler> scheduler) noexcept
      : scheduler_(std::move(scheduler)) {}
  ManualTimer(const ManualTimer&) = delete;
  ManualTimer& operator=(const ManualTimer&) = delete;
  ~ManualTimer() override = default;

  bool Cancel(TimerId* id) override { return scheduler_->Cancel(this, id); }
  bool IsPending(const TimerId* id) const override { return scheduler_->IsPending(this, id); }

 protected:
  // Both are moved into the scheduler. The copy of the scheduler keeps it
  // alive while a callback run here destroys this timer and the factory.
  // NOLINTBEGIN(performance-unnecessary-value-param)
  TimerId* Add(std::shared_ptr<IClock> clock, TimePoint due,
               ITimer::CompletionCallback completion) {
    const std::shared_ptr<ManualScheduler> scheduler = scheduler_;
    return scheduler->Add(this, std::move(clock), due, std::move(completion));
  }
  // NOLINTEND(performance-unnecessary-value-param)
  // Completes this timer's starts and waits for its callbacks elsewhere.
  // Called by the most derived destructor, so that a callback running on
  // another thread meanwhile still finds the whole object.
  void Retire() noexcept { scheduler_->CompleteAllOf(this); }
  ManualScheduler& Scheduler() const noexcept { return *scheduler_; }

 private:
  std::shared_ptr<ManualScheduler> scheduler_;
};

// Durations count on the scheduler's steady clock, read at the start.
class ManualDurationTimer final : public ManualTimer<IDurationTimer> {
 public:
  explicit ManualDurationTimer(std::shared_ptr<ManualScheduler> scheduler) noexcept
      : ManualTimer(std::move(scheduler)),
        // Not owning: the scheduler that holds the starts outlives them.
        steady_(std::shared_ptr<void>(), &Scheduler().Steady()) {}
  ManualDurationTimer(const ManualDurationTimer&) = delete;
  ManualDurationTimer& operator=(const ManualDurationTimer&) = delete;
  ~ManualDurationTimer() override { Retire(); }

  TimerId* StartWithReason(const Duration& duration,
                           ITimer::CompletionCallback onComplete) override {
    const TimePoint due = SaturatingAdd(Scheduler().Steady().Now(), duration);
    return Add(steady_, due, std::move(onComplete));
  }

 private:
  std::shared_ptr<IClock> steady_;
};

// Deadlines are read on the clock given at creation, kept here.
class ManualDeadlineTimer final : public ManualTimer<IDeadlineTimer> {
 public:
  ManualDeadlineTimer(std::shared_ptr<ManualScheduler> scheduler,
                      std::shared_ptr<IClock> clock) noexcept
      : ManualTimer(std::move(scheduler)), clock_(std::move(clock)) {}
  ManualDeadlineTimer(const ManualDeadlineTimer&) = delete;
  ManualDeadlineTimer& operator=(const ManualDeadlineTimer&) = delete;
  ~ManualDeadlineTimer() override { Retire(); }

  TimerId* StartWithReason(const TimePoint& deadline,
                           ITimer::CompletionCallback onComplete) override {
    return Add(clock_, deadline, std::move(onComplete));
  }

 private:
  std::shared_ptr<IClock> clock_;
};

// A chronometer on a manual steady clock, which it shares.
class ManualChronometer final : public virtual IChronometer {
 public:
  explicit ManualChronometer(std::shared_ptr<const ManualSteadyClock> clock) noexcept
      : clock_(std::move(clock)), start_(clock_->Now()) {}
  ManualChronometer(const ManualChronometer&) = delete;
  ManualChronometer& operator=(const ManualChronometer&) = delete;

  TimePoint Now() const override { return clock_->Now(); }
  Duration GetCurrentTimeStamp() const override {
    return Duration(Quorin::Detail::WrapSub(Now().time_since_epoch().count(),
                                            start_.time_since_epoch().count()));
  }

 private:
  std::shared_ptr<const ManualSteadyClock> clock_;
  TimePoint start_;
};

}  // namespace

ManualTimerFactory::ManualTimerFactory() : ManualTimerFactory(TimePoint{}, TimePoint{}) {}

ManualTimerFactory::ManualTimerFactory(TimePoint steadyStart, TimePoint systemStart)
    : scheduler_(std::make_shared<ManualScheduler>(steadyStart, systemStart)) {}

ManualTimerFactory::~ManualTimerFactory() {
  scheduler_->Close();
}

ManualSteadyClock& ManualTimerFactory::Steady() noexcept {
  return scheduler_->Steady();
}
const ManualSteadyClock& ManualTimerFactory::Steady() const noexcept {
  return scheduler_->Steady();
}
ManualSystemClock& ManualTimerFactory::System() noexcept {
  return scheduler_->System();
}
const ManualSystemClock& ManualTimerFactory::System() const noexcept {
  return scheduler_->System();
}

std::shared_ptr<ISteadyClock> ManualTimerFactory::CreateSteadyClock() {
  return {scheduler_, &scheduler_->Steady()};
}

std::shared_ptr<ISystemClock> ManualTimerFactory::CreateSystemClock() {
  return {scheduler_, &scheduler_->System()};
}

std::shared_ptr<IChronometer> ManualTimerFactory::CreateChronometer() {
  return std::make_shared<ManualChronometer>(
      std::shared_ptr<const ManualSteadyClock>(scheduler_, &scheduler_->Steady()));
}

std::shared_ptr<IDurationTimer> ManualTimerFactory::CreateDurationTimer() {
  return std::make_shared<ManualDurationTimer>(scheduler_);
}

std::shared_ptr<IDeadlineTimer> ManualTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) throw std::invalid_argument("ManualTimerFactory::CreateDeadlineTimer: no clock");
  return std::make_shared<ManualDeadlineTimer>(scheduler_, clock);
}

// The copies keep the scheduler alive while a callback destroys the factory.
std::size_t ManualTimerFactory::Advance(Duration step) {
  const std::shared_ptr<ManualScheduler> scheduler = scheduler_;
  return scheduler->Advance(step);
}

std::size_t ManualTimerFactory::RunUntilIdle() {
  const std::shared_ptr<ManualScheduler> scheduler = scheduler_;
  return scheduler->RunUntilIdle();
}

std::size_t ManualTimerFactory::PendingCount() const {
  return scheduler_->PendingCount();
}

bool ManualTimerFactory::Cancel(TimerId* id) {
  return scheduler_->Cancel(nullptr, id);
}

bool ManualTimerFactory::IsPending(const TimerId* id) const {
  return scheduler_->IsPending(nullptr, id);
}

}  // namespace Quorin::Time::Testing
