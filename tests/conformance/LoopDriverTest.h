// LoopDriverTest.h: what the tests of the loop drivers of
// <time/service/loops/> share: the conformance suite's TimerDriver, which
// runs the loop, and the check of a teardown made between runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing {

// Bounds every run of a loop in the drivers' own tests: a driver that loses
// a wake or keeps its loop running fails instead of hanging.
constexpr std::chrono::seconds kLoopPatience{10};

// Drives a LoopTimerFactory through a loop driver (AsioTimerDriver, ...) on
// a loop of the test's own. `Loop` has get(), what the loop driver's
// constructor takes; RunFor(step), which runs the loop for `step` of real
// time; and RunReady(), which runs what is ready without waiting. The loop
// outlives every loop driver made on it.
template <typename Loop, typename LoopDriver>
class LoopConformanceDriver final : public TimerDriver {
 public:
  LoopConformanceDriver() = default;
  LoopConformanceDriver(const LoopConformanceDriver&) = delete;
  LoopConformanceDriver& operator=(const LoopConformanceDriver&) = delete;
  ~LoopConformanceDriver() override { timers_.reset(); }

  Factory& NewFactory() override {
    timers_.reset();
    timers_ = std::make_unique<LoopDriver>(loop_.get());
    return timers_->Factory();
  }
  // On the loop, from a callback, or between runs of it.
  void DestroyFactory() override { timers_.reset(); }
  void Advance(Duration step) override { loop_.RunFor(step); }
  void Settle() override { loop_.RunReady(); }

 private:
  Loop loop_;
  std::unique_ptr<LoopDriver> timers_;
};

// Destroys `timers` while its loop is not running, with one start made on
// this thread and one on another thread (whose wake the loop has not run):
// both complete with SecondOutcome, on this thread.
template <typename LoopDriver>
void ExpectTeardownBetweenRunsCompletesOnThisThread(std::unique_ptr<LoopDriver>& timers) {
  using namespace std::chrono_literals;
  const auto timer = timers->Factory().CreateDurationTimer();
  int onThisThread = 0;
  const auto count = [&onThisThread, self = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == self) ++onThisThread;
  };
  timer->Start(
      1h, [] {}, count);
  std::thread([&] {
    timer->Start(
        1h, [] {}, count);
  }).join();
  timers.reset();
  EXPECT_EQ(onThisThread, 2);
}

// A start made by a callback of the loop, outside RunDue, while the loop
// driver's own timer waits for a later start: the loop wakes for it in time.
// `onLoop(work)` has `work` run in a callback of `loop` (a posted handler, a
// zero timeout). Runs the loop at most for kLoopPatience.
template <typename Loop, typename LoopDriver, typename OnLoop>
void ExpectAStartFromTheLoopWakesItSooner(Loop& loop, LoopDriver& timers, OnLoop onLoop) {
  using namespace std::chrono_literals;
  const auto far = timers.Factory().CreateDurationTimer();
  far->Start(
      1h, [] {}, [] {});
  loop.RunReady();  // the loop driver's timer now waits for the far start
  const auto near = timers.Factory().CreateDurationTimer();
  std::atomic<bool> fired{false};
  onLoop([&] {
    near->Start(
        20ms, [&] { fired = true; }, [] {});
  });
  const auto giveUp = std::chrono::steady_clock::now() + kLoopPatience;
  while (!fired && std::chrono::steady_clock::now() < giveUp) loop.RunFor(1ms);
  EXPECT_TRUE(fired);
}

}  // namespace Quorin::Time::Testing
