#include <time/SteadyClock.h>
#include <time/service/ThreadTimerFactory.h>

#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "TimerEngine.h"

namespace Quorin::Time::Service {

namespace {

using Detail::TimerCore;
using Detail::TimerEngine;

// Cancel, IsPending and the destructor, shared by both kinds of timer. The
// engine outlives every timer that holds it, the factory included.
template <typename Interface>
class ServiceTimer : public Interface {
 public:
  ServiceTimer(std::shared_ptr<TimerEngine> engine, std::shared_ptr<IClock> clock)
      : engine_(std::move(engine)) {
    // Only the library's own SteadyClock is known to read the standard
    // steady clock; any other clock, derived classes included, is polled.
    if (clock) {
      const IClock& reads = *clock;
      core_.steady = typeid(reads) == typeid(SteadyClock);
    }
    core_.clock = std::move(clock);
  }
  ServiceTimer(const ServiceTimer&) = delete;
  ServiceTimer& operator=(const ServiceTimer&) = delete;
  ~ServiceTimer() override { engine_->CancelAll(core_); }

  bool Cancel(TimerId* id) override { return engine_->Cancel(core_, id); }
  bool IsPending(const TimerId* id) const override { return engine_->IsPending(core_, id); }

 protected:
  std::shared_ptr<TimerEngine> engine_;
  TimerCore core_;
};

class ServiceDurationTimer final : public ServiceTimer<IDurationTimer> {
 public:
  explicit ServiceDurationTimer(std::shared_ptr<TimerEngine> engine)
      : ServiceTimer(std::move(engine), nullptr) {}

  TimerId* StartWithReason(const Duration& duration,
                           std::function<void(ITimer::FinishReason)> onComplete) override {
    return engine_->StartDuration(core_, duration, onComplete);
  }
};

class ServiceDeadlineTimer final : public ServiceTimer<IDeadlineTimer> {
 public:
  using ServiceTimer::ServiceTimer;

  TimerId* StartWithReason(const TimePoint& deadline,
                           std::function<void(ITimer::FinishReason)> onComplete) override {
    return engine_->StartDeadline(core_, deadline, onComplete);
  }
};

}  // namespace

ThreadTimerFactory::ThreadTimerFactory() : ThreadTimerFactory(Options()) {}

ThreadTimerFactory::ThreadTimerFactory(Options options)
    : engine_(std::make_shared<TimerEngine>(std::move(options))),
      worker_([engine = engine_] { engine->Run(); }) {}

ThreadTimerFactory::~ThreadTimerFactory() {
  engine_->Stop();
  // From one of its own callbacks the worker cannot join itself: it ends by
  // itself once the cancelled starts are delivered.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

std::shared_ptr<IDurationTimer> ThreadTimerFactory::CreateDurationTimer() {
  return std::make_shared<ServiceDurationTimer>(engine_);
}

std::shared_ptr<IDeadlineTimer> ThreadTimerFactory::CreateDeadlineTimer(
    const std::shared_ptr<IClock>& clock) {
  if (!clock) throw std::invalid_argument("ThreadTimerFactory: a deadline timer needs a clock");
  return std::make_shared<ServiceDeadlineTimer>(engine_, clock);
}

}  // namespace Quorin::Time::Service
