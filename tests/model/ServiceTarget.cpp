/*
 * Wraps a ThreadTimerFactory as a Target, so that a test moves the clocks by hand while the
 * factory's own worker delivers the callbacks. CreateFactory must come first: it makes the clocks
 * and the factory, and the clock accessors dereference what it stored. The target and the factory
 * share the steady and system clocks through shared_ptr, so moving one through Steady or System
 * moves the one the factory was given. Neighbour factories are kept apart and get none of these
 * clocks.
 */
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualClock.h>
#include <time/testing/ManualTimerFactory.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Targets.h"

namespace Quorin::Time::ModelTest {

namespace {

using Service::ThreadTimerFactory;
using Testing::ManualSteadyClock;
using Testing::ManualSystemClock;

// Deadline timers on the given manual clocks; durations stay on real time.
class ClockedFactory final : public ThreadTimerFactory {
 public:
  ClockedFactory(Options options, std::shared_ptr<ManualSteadyClock> steady,
                 std::shared_ptr<ManualSystemClock> system)
      : ThreadTimerFactory(std::move(options)),
        steady_(std::move(steady)),
        system_(std::move(system)) {}

  std::shared_ptr<ISteadyClock> CreateSteadyClock() override { return steady_; }
  std::shared_ptr<ISystemClock> CreateSystemClock() override { return system_; }

 private:
  std::shared_ptr<ManualSteadyClock> steady_;
  std::shared_ptr<ManualSystemClock> system_;
};

ThreadTimerFactory::Options Polling() {
  ThreadTimerFactory::Options options;
  options.pollInterval = std::chrono::milliseconds(1);
  return options;
}

class ServiceTarget final : public Target {
 public:
  Factory& CreateFactory() override {
    // Each factory gets new clocks at the fixed start readings, the same three constants the model
    // starts from, so no earlier move carries over.
    steady_ = std::make_shared<ManualSteadyClock>(TimePoint(Duration(kSteadyStartUs)));
    system_ = std::make_shared<ManualSystemClock>(TimePoint(Duration(kSystemStartUs)));
    user_ = std::make_shared<ManualSteadyClock>(TimePoint(Duration(kUserStartUs)));
    factory_ = std::make_unique<ClockedFactory>(Polling(), steady_, system_);
    return *factory_;
  }
  void DestroyFactory() override { factory_.reset(); }
  Factory& CreateNeighbour(bool sameLibrary) override {
    if (sameLibrary) {
      neighbours_.push_back(std::make_unique<ThreadTimerFactory>(Polling()));
    } else {
      neighbours_.push_back(std::make_unique<Testing::ManualTimerFactory>());
    }
    // Stays valid until DestroyNeighbours: the vector holds pointers, so its growth moves no
    // factory.
    return *neighbours_.back();
  }
  void DestroyNeighbours() override { neighbours_.clear(); }

  ManualSteadyClock& Steady() override { return *steady_; }
  ManualSystemClock& System() override { return *system_; }
  std::string Advance(Duration /*step*/) override {
    // The clocks can only be moved one after the other, and the worker may poll between the two
    // moves.
    throw std::logic_error("ServiceTarget: Advance would move two clocks at once");
  }
  std::string Deliver(bool /*untilIdle*/) override { return ""; }
  bool DeliversByItself() const override { return true; }
  std::shared_ptr<ManualSteadyClock> User() override { return user_; }

 private:
  std::shared_ptr<ManualSteadyClock> steady_;
  std::shared_ptr<ManualSystemClock> system_;
  std::shared_ptr<ManualSteadyClock> user_;
  // Declared after the clocks, so it is destroyed before the target lets go of them.
  std::unique_ptr<ThreadTimerFactory> factory_;
  std::vector<std::unique_ptr<Factory>> neighbours_;
};

}  // namespace

std::unique_ptr<Target> MakeServiceTarget() {
  return std::make_unique<ServiceTarget>();
}

}  // namespace Quorin::Time::ModelTest
