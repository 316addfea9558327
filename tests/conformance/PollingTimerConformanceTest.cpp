// The timer contract, checked on the application timer of
// examples/polling_timer.h, in real time: Advance waits, and both Advance
// and Settle poll the factory, so the callbacks run on the driver's thread.
#include <time/testing/TimerConformance.h>

#include <memory>
#include <thread>

#include "polling_timer.h"

namespace {

using PollingExample::PollingFactory;
using Quorin::Time::Duration;
using Quorin::Time::Factory;

class PollingDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<PollingFactory>();
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  void Advance(Duration step) override {
    std::this_thread::sleep_for(step);
    Settle();
  }
  void Settle() override {
    if (factory_) factory_->Poll();  // a callback may destroy the factory meanwhile
  }

 private:
  std::unique_ptr<PollingFactory> factory_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(PollingTimer, PollingDriver);
