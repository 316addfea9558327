#include "ServiceTimers.h"

#include <utility>

namespace Quorin::Time::Service::Detail {

namespace {

// Cancel, IsPending and the destructor, shared by both kinds of timer. The
// engine outlives every timer that holds it, the factory included.
template <typename Interface>
class ServiceTimer : public Interface {
 public:
  ServiceTimer(std::shared_ptr<ServiceEngine> engine, std::shared_ptr<IClock> clock)
      : engine_(std::move(engine)), core_(std::move(clock)) {
    engine_->Register(core_);
  }
  ServiceTimer(const ServiceTimer&) = delete;
  ServiceTimer& operator=(const ServiceTimer&) = delete;
  // The final classes retire the timer: a destructor changes the object's
  // dynamic type as it goes down the bases, and a callback running on
  // another thread may still call this timer until Retire has waited for it.
  ~ServiceTimer() override = default;

  bool Cancel(TimerId* id) override { return engine_->Cancel(core_, id); }
  bool IsPending(const TimerId* id) const override { return engine_->IsPending(core_, id); }

 protected:
  std::shared_ptr<ServiceEngine> engine_;
  TimerCore core_;
};

class ServiceDurationTimer final : public ServiceTimer<IDurationTimer> {
 public:
  explicit ServiceDurationTimer(std::shared_ptr<ServiceEngine> engine)
      : ServiceTimer(std::move(engine), nullptr) {}
  ServiceDurationTimer(const ServiceDurationTimer&) = delete;
  ServiceDurationTimer& operator=(const ServiceDurationTimer&) = delete;
  // Completes what is left on this thread, after a callback of this timer
  // running on another thread has returned.
  ~ServiceDurationTimer() override { engine_->Retire(core_); }

  TimerId* StartWithReason(const Duration& duration,
                           std::function<void(ITimer::FinishReason)> onComplete) override {
    return engine_->StartDuration(core_, duration, onComplete);
  }
};

class ServiceDeadlineTimer final : public ServiceTimer<IDeadlineTimer> {
 public:
  using ServiceTimer::ServiceTimer;
  ServiceDeadlineTimer(const ServiceDeadlineTimer&) = delete;
  ServiceDeadlineTimer& operator=(const ServiceDeadlineTimer&) = delete;
  // As ServiceDurationTimer's.
  ~ServiceDeadlineTimer() override { engine_->Retire(core_); }

  TimerId* StartWithReason(const TimePoint& deadline,
                           std::function<void(ITimer::FinishReason)> onComplete) override {
    return engine_->StartDeadline(core_, deadline, onComplete);
  }
};

}  // namespace

std::shared_ptr<IDurationTimer> MakeDurationTimer(std::shared_ptr<ServiceEngine> engine) {
  return std::make_shared<ServiceDurationTimer>(std::move(engine));
}

std::shared_ptr<IDeadlineTimer> MakeDeadlineTimer(std::shared_ptr<ServiceEngine> engine,
                                                  std::shared_ptr<IClock> clock) {
  return std::make_shared<ServiceDeadlineTimer>(std::move(engine), std::move(clock));
}

}  // namespace Quorin::Time::Service::Detail
