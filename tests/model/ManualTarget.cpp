/*
 * Drives the test double on the runner's own thread, with no waiting on real time. Advance and
 * Deliver turn the number of completions they ran into the step's result text. Calls that need the
 * factory share one check, so CreateFactory must come first and DestroyFactory ends their use.
 */
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualTimerFactory.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "Targets.h"

namespace Quorin::Time::ModelTest {

namespace {

using Testing::ManualTimerFactory;

class ManualTarget final : public Target {
 public:
  Factory& CreateFactory() override {
    factory_ = std::make_unique<ManualTimerFactory>(TimePoint(Duration(kSteadyStartUs)),
                                                    TimePoint(Duration(kSystemStartUs)));
    user_ = std::make_shared<Testing::ManualSteadyClock>(TimePoint(Duration(kUserStartUs)));
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  Factory& CreateNeighbour(bool sameLibrary) override {
    if (sameLibrary) {
      neighbours_.push_back(std::make_unique<ManualTimerFactory>());
    } else {
      neighbours_.push_back(std::make_unique<Service::ThreadTimerFactory>());
    }
    // The vector holds pointers, so this reference survives later growth and ends only with
    // DestroyNeighbours.
    return *neighbours_.back();
  }
  void DestroyNeighbours() override { neighbours_.clear(); }

  Testing::ManualSteadyClock& Steady() override { return Current().Steady(); }
  Testing::ManualSystemClock& System() override { return Current().System(); }
  std::string Advance(Duration step) override { return Ran(Current().Advance(step)); }
  std::string Deliver(bool untilIdle) override {
    // A step of zero leaves both clocks where they are, so only what is already due can run.
    return Ran(untilIdle ? Current().RunUntilIdle() : Current().Advance(Duration::zero()));
  }
  // False makes the runner collect events as soon as a call returns, without waiting for a worker.
  bool DeliversByItself() const override { return false; }
  std::shared_ptr<Testing::ManualSteadyClock> User() override { return user_; }
  bool FactoryCancel(TimerId* id) override { return Current().Cancel(id); }
  bool FactoryIsPending(const TimerId* id) override { return Current().IsPending(id); }
  std::size_t PendingCount() override { return Current().PendingCount(); }

 private:
  static std::string Ran(std::size_t completions) { return DeliveryResult(completions); }

  ManualTimerFactory& Current() {
    // Throws instead of dereferencing null, both before CreateFactory and after DestroyFactory.
    if (!factory_) throw std::logic_error("ManualTarget: the factory is gone");
    return *factory_;
  }

  std::unique_ptr<ManualTimerFactory> factory_;
  // Held apart from the factory, so User() still works after DestroyFactory.
  std::shared_ptr<Testing::ManualSteadyClock> user_;
  std::vector<std::unique_ptr<Factory>> neighbours_;
};

}  // namespace

std::unique_ptr<Target> MakeManualTarget() {
  return std::make_unique<ManualTarget>();
}

}  // namespace Quorin::Time::ModelTest
