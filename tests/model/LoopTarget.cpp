// The loop-driven factory as a target of the differential test: a loop
// thread of the target's own calls RunDue on every factory of the library it
// drives, waits until the shortest TimeUntilDue or a wake, and goes round
// again; the runner's thread makes every request, off the loop.
#include <time/service/LoopTimerFactory.h>
#include <time/testing/ManualClock.h>
#include <time/testing/ManualTimerFactory.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Targets.h"

namespace Quorin::Time::ModelTest {

namespace {

using Service::LoopTimerFactory;
using Testing::ManualSteadyClock;
using Testing::ManualSystemClock;

// One thread that runs the loop of every factory added to it. Factories are
// added and removed from any thread; Remove waits until the loop is no
// longer inside that factory's RunDue, unless called from inside it.
class LoopThread {
 public:
  LoopThread() : thread_([this] { Loop(); }) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The options of a factory that this loop drives: its wake rouses it.
  LoopTimerFactory::Options Options() {
    LoopTimerFactory::Options options;
    options.pollInterval = std::chrono::milliseconds(1);
    options.wake = [this] { Wake(); };
    return options;
  }

  void Add(LoopTimerFactory& factory) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      factories_.push_back(&factory);
    }
    Wake();
  }

  void Remove(const LoopTimerFactory& factory) {
    std::unique_lock<std::mutex> lock(mutex_);
    factories_.erase(std::remove(factories_.begin(), factories_.end(), &factory), factories_.end());
    // From a callback inside that RunDue: the factory's destructor copes.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    changed_.wait(lock, [&] { return running_ != &factory; });
  }

 private:
  void Wake() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      woken_ = false;
      // No factory, or none with anything pending: wait for a wake (an hour
      // at most, so that the wait's arithmetic cannot overflow).
      std::chrono::nanoseconds wait = std::chrono::hours(1);
      for (std::size_t i = 0; i < factories_.size(); ++i) {
        LoopTimerFactory* const factory = factories_[i];
        running_ = factory;
        lock.unlock();
        factory->RunDue();
        lock.lock();
        // A callback may have removed and destroyed it.
        if (std::find(factories_.begin(), factories_.end(), factory) != factories_.end()) {
          wait = std::min(wait, factory->TimeUntilDue());
        }
        running_ = nullptr;
        changed_.notify_all();
      }
      if (wait > std::chrono::nanoseconds::zero()) {
        changed_.wait_for(lock, wait, [this] { return woken_ || stop_; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LoopTimerFactory*> factories_;
  const LoopTimerFactory* running_ = nullptr;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

// Deadline timers on the given manual clocks; durations stay on real time.
class ClockedLoopFactory final : public LoopTimerFactory {
 public:
  ClockedLoopFactory(Options options, std::shared_ptr<ManualSteadyClock> steady,
                     std::shared_ptr<ManualSystemClock> system)
      : LoopTimerFactory(std::move(options)),
        steady_(std::move(steady)),
        system_(std::move(system)) {}

  std::shared_ptr<ISteadyClock> CreateSteadyClock() override { return steady_; }
  std::shared_ptr<ISystemClock> CreateSystemClock() override { return system_; }

 private:
  std::shared_ptr<ManualSteadyClock> steady_;
  std::shared_ptr<ManualSystemClock> system_;
};

class LoopTarget final : public Target {
 public:
  ~LoopTarget() override {
    DestroyFactory();
    DestroyNeighbours();
  }

  Factory& CreateFactory() override {
    DestroyFactory();
    steady_ = std::make_shared<ManualSteadyClock>(TimePoint(Duration(kSteadyStartUs)));
    system_ = std::make_shared<ManualSystemClock>(TimePoint(Duration(kSystemStartUs)));
    user_ = std::make_shared<ManualSteadyClock>(TimePoint(Duration(kUserStartUs)));
    factory_ = std::make_unique<ClockedLoopFactory>(loop_.Options(), steady_, system_);
    loop_.Add(*factory_);
    return *factory_;
  }
  void DestroyFactory() override {
    if (!factory_) return;
    loop_.Remove(*factory_);
    factory_.reset();
  }
  Factory& CreateNeighbour(bool sameLibrary) override {
    if (sameLibrary) {
      auto neighbour = std::make_unique<LoopTimerFactory>(loop_.Options());
      loop_.Add(*neighbour);
      loopNeighbours_.push_back(std::move(neighbour));
      return *loopNeighbours_.back();
    }
    neighbours_.push_back(std::make_unique<Testing::ManualTimerFactory>());
    return *neighbours_.back();
  }
  void DestroyNeighbours() override {
    for (const auto& neighbour : loopNeighbours_) loop_.Remove(*neighbour);
    loopNeighbours_.clear();
    neighbours_.clear();
  }

  ManualSteadyClock& Steady() override { return *steady_; }
  ManualSystemClock& System() override { return *system_; }
  std::string Advance(Duration /*step*/) override {
    throw std::logic_error("LoopTarget: Advance would move two clocks at once");
  }
  std::string Deliver(bool /*untilIdle*/) override { return ""; }
  bool DeliversByItself() const override { return true; }
  std::shared_ptr<ManualSteadyClock> User() override { return user_; }

 private:
  std::shared_ptr<ManualSteadyClock> steady_;
  std::shared_ptr<ManualSystemClock> system_;
  std::shared_ptr<ManualSteadyClock> user_;
  std::unique_ptr<LoopTimerFactory> factory_;
  std::vector<std::unique_ptr<LoopTimerFactory>> loopNeighbours_;
  std::vector<std::unique_ptr<Factory>> neighbours_;
  LoopThread loop_;  // last: gone first, once no factory is left to drive
};

}  // namespace

std::unique_ptr<Target> MakeLoopTarget() {
  return std::make_unique<LoopTarget>();
}

}  // namespace Quorin::Time::ModelTest
