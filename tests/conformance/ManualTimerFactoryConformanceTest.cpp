// The timer contract, checked on the test double: time moves only when the
// driver advances it, and Settle delivers what is queued.
#include <time/testing/ManualTimerFactory.h>
#include <time/testing/TimerConformance.h>

#include <memory>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::Testing::ManualTimerFactory;

class ManualDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  Factory& NewFactory() override {
    factory_.reset();
    factory_ = std::make_unique<ManualTimerFactory>();
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  void Advance(Duration step) override {
    if (factory_) factory_->Advance(step);
  }
  void Settle() override {
    if (factory_) factory_->RunUntilIdle();
  }

 private:
  std::unique_ptr<ManualTimerFactory> factory_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(ManualTimerFactory, ManualDriver);
