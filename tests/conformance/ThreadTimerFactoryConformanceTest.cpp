// The timer contract, checked on the timer service in real time: its worker
// delivers by itself, so the driver only waits. The clocks are the
// factory's own; durations count on the real steady clock in any case.
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/TimerConformance.h>

#include <memory>
#include <thread>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::Service::ThreadTimerFactory;

class RealTimeDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<ThreadTimerFactory>();
    return *factory_;
  }
  // May run on the worker, from a callback.
  void DestroyFactory() override { factory_.reset(); }
  // Touch no factory: a callback on the worker may be destroying it.
  void Advance(Duration step) override { std::this_thread::sleep_for(step); }
  void Settle() override {}

 private:
  std::unique_ptr<ThreadTimerFactory> factory_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(ThreadTimerFactory, RealTimeDriver);
