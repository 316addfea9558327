// The timer contract, checked on the application timer of
// examples/polling_timer.h on manual clocks: the factory's clock creators are
// overridden, so that its deadline and duration timers all run on time that
// the driver moves, and nothing waits.
#include <time/testing/ManualClock.h>
#include <time/testing/TimerConformance.h>

#include <memory>

#include "polling_timer.h"

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::ISteadyClock;
using Quorin::Time::ISystemClock;
using Quorin::Time::Testing::ManualSteadyClock;
using Quorin::Time::Testing::ManualSystemClock;

class ManualPollingFactory final : public PollingExample::PollingFactory {
 public:
  std::shared_ptr<ISteadyClock> CreateSteadyClock() override { return steady_; }
  std::shared_ptr<ISystemClock> CreateSystemClock() override { return system_; }

  void Advance(Duration step) {
    steady_->Advance(step);
    system_->Advance(step);
  }

 private:
  std::shared_ptr<ManualSteadyClock> steady_ = std::make_shared<ManualSteadyClock>();
  std::shared_ptr<ManualSystemClock> system_ = std::make_shared<ManualSystemClock>();
};

class ManualPollingDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<ManualPollingFactory>();
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  void Advance(Duration step) override {
    if (!factory_) return;
    factory_->Advance(step);
    Settle();
  }
  void Settle() override {
    if (factory_) factory_->Poll();  // a callback may destroy the factory meanwhile
  }

 private:
  std::unique_ptr<ManualPollingFactory> factory_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(PollingTimerOnManualClocks, ManualPollingDriver);
