// The timer contract, checked on the loop-driven factory in real time: the
// driver is the loop. Advance sleeps in slices of at most a millisecond (less
// when TimeUntilDue says so) and calls RunDue after each; Settle calls RunDue
// until nothing is queued. The kit pumps from threads of its own, so RunDue
// runs on more than one thread, one at a time. Durations count on the real
// steady clock.
#include <time/service/LoopTimerFactory.h>
#include <time/testing/TimerConformance.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::Factory;
using Quorin::Time::Service::LoopTimerFactory;

class LoopDriver final : public Quorin::Time::Testing::TimerDriver {
 public:
  ~LoopDriver() override { DestroyFactory(); }

  Factory& NewFactory() override {
    DestroyFactory();
    auto fresh = std::make_unique<LoopTimerFactory>();
    const std::lock_guard<std::mutex> lock(mutex_);
    factory_ = std::move(fresh);
    return *factory_;
  }

  // From any thread, a callback inside RunDue included: waits for a RunDue
  // on another thread to return, as the factory's destructor would wait for
  // its callback, so that no thread calls a destroyed factory.
  void DestroyFactory() override {
    std::unique_ptr<LoopTimerFactory> gone;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      gone = std::move(factory_);
      idle_.wait(lock,
                 [this] { return looping_ == 0 || loopThread_ == std::this_thread::get_id(); });
    }
    gone.reset();
  }

  void Advance(Duration step) override {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(1);
    const Clock::time_point until = Clock::now() + step;
    for (;;) {
      const std::chrono::nanoseconds wait = Loop();
      const Clock::time_point now = Clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(std::min({wait, kSlice, std::chrono::nanoseconds(until - now)}));
    }
  }

  void Settle() override {
    // Bounded: a round that leaves work behind says zero, and the next one
    // takes it.
    constexpr int kRounds = 64;
    for (int round = 0; round < kRounds; ++round) {
      if (Loop() != std::chrono::nanoseconds::zero()) return;
    }
  }

 private:
  // One RunDue on the current factory, if any; then how long the loop may
  // wait (max without a factory).
  std::chrono::nanoseconds Loop() {
    LoopTimerFactory* factory = nullptr;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!factory_) return std::chrono::nanoseconds::max();
      factory = factory_.get();
      ++looping_;
      loopThread_ = std::this_thread::get_id();
    }
    factory->RunDue();  // a callback may destroy it: not touched after
    std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (factory_.get() == factory) wait = factory->TimeUntilDue();
      --looping_;
    }
    idle_.notify_all();
    return wait;
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::unique_ptr<LoopTimerFactory> factory_;
  int looping_ = 0;  // threads inside Loop
  std::thread::id loopThread_;
};

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(LoopTimerFactory, LoopDriver);
