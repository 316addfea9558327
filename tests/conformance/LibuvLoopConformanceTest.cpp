// The timer contract, checked on LoopTimerFactory through the libuv driver:
// Advance runs the loop for the step (uv_run until a timer of the test's own
// stops it), Settle runs it once without blocking (UV_RUN_NOWAIT), and the
// driver's uv_timer_t and uv_async_t are all that make RunDue run.
#include <time/service/loops/LibuvLoop.h>
#include <time/testing/TimerConformance.h>

#include "LoopDriverTest.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::Service::Loops::LibuvTimerDriver;

// A uv_loop_t with a timer that ends a run after a given time.
class Loop {
 public:
  Loop() {
    uv_loop_init(&loop_);
    uv_timer_init(&loop_, &stop_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Every handle must be closed by now: the loop frees what is left, and
  // closes.
  ~Loop() {
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "a handle was left open";
  }

  uv_loop_t* get() { return &loop_; }
  // Runs the loop for `step`, rounded up to whole milliseconds.
  void RunFor(Duration step) {
    uv_update_time(&loop_);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
    uv_timer_start(
        &stop_, [](uv_timer_t* timer) { uv_stop(timer->loop); }, static_cast<std::uint64_t>(ms), 0);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_timer_stop(&stop_);
  }
  void RunReady() { uv_run(&loop_, UV_RUN_NOWAIT); }
  // Runs the loop until nothing keeps it alive (uv_run returns by itself);
  // false if it was still running after `patience`, and stopped then.
  bool RunToEnd(Duration patience) {
    bool timedOut = false;
    stop_.data = &timedOut;
    uv_update_time(&loop_);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(patience).count();
    uv_timer_start(
        &stop_,
        [](uv_timer_t* timer) {
          *static_cast<bool*>(timer->data) = true;
          uv_stop(timer->loop);
        },
        static_cast<std::uint64_t>(ms), 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(&stop_));  // a watchdog only
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_ref(reinterpret_cast<uv_handle_t*>(&stop_));
    uv_timer_stop(&stop_);
    return !timedOut;
  }

 private:
  uv_loop_t loop_{};
  uv_timer_t stop_{};
};

using LibuvLoopDriver = Quorin::Time::Testing::LoopConformanceDriver<Loop, LibuvTimerDriver>;

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(LibuvLoop, LibuvLoopDriver);

namespace {

using Quorin::Time::Testing::kLoopPatience;

// A start made by a callback of the loop, outside RunDue, while the
// driver's uv_timer_t waits for a later one: the loop wakes for it in time.
TEST(LibuvTimerDriver, StartFromACallbackWakesTheLoopSooner) {
  Loop loop;
  auto timers = std::make_unique<LibuvTimerDriver>(loop.get());
  std::function<void()> later;
  uv_timer_t starter{};
  uv_timer_init(loop.get(), &starter);
  starter.data = &later;
  Quorin::Time::Testing::ExpectAStartFromTheLoopWakesItSooner(
      loop, *timers, [&](std::function<void()> work) {
        later = std::move(work);
        uv_timer_start(
            &starter,
            [](uv_timer_t* handle) { (*static_cast<std::function<void()>*>(handle->data))(); }, 0,
            0);
      });
  uv_close(reinterpret_cast<uv_handle_t*>(&starter), nullptr);
  timers.reset();
}

// A driver destroyed by one of its own callbacks closes its handles there,
// so that uv_run(UV_RUN_DEFAULT) returns once they are freed.
TEST(LibuvTimerDriver, DestroyedFromItsCallbackLetsRunReturn) {
  Loop loop;
  auto timers = std::make_unique<LibuvTimerDriver>(loop.get());
  const auto timer = timers->Factory().CreateDurationTimer();
  int outcomes = 0;
  const auto cancelled = timers->Factory().CreateDurationTimer();
  auto* id = cancelled->Start(
      1h, [] {}, [&] { ++outcomes; });
  cancelled->Cancel(id);
  timer->Start(
      5ms,
      [&] {
        ++outcomes;
        timers.reset();
      },
      [] {});
  EXPECT_TRUE(loop.RunToEnd(kLoopPatience));
  EXPECT_EQ(outcomes, 2);
  EXPECT_EQ(timers, nullptr);
}

// A start made on another thread while the loop waits for a far one wakes
// it through the uv_async_t.
TEST(LibuvTimerDriver, StartFromAnotherThreadWakesARunningLoop) {
  Loop loop;
  auto timers = std::make_unique<LibuvTimerDriver>(loop.get());
  const auto far = timers->Factory().CreateDurationTimer();
  far->Start(
      1h, [] {}, [] {});
  const auto timer = timers->Factory().CreateDurationTimer();
  std::atomic<bool> fired{false};
  std::thread other([&] {
    timer->Start(
        1ms,
        [&] {
          fired = true;
          uv_stop(loop.get());
        },
        [] {});
  });
  loop.RunFor(kLoopPatience);  // until the callback stops it
  other.join();
  EXPECT_TRUE(fired);
  timers.reset();
}

// Destroyed while the loop is not running, the driver completes what is
// pending on the destroying thread; its handles are freed by the next run
// (the Loop's destructor checks that none is left open).
TEST(LibuvTimerDriver, DestroyedBetweenRunsCompletesWhatIsPending) {
  Loop loop;
  auto timers = std::make_unique<LibuvTimerDriver>(loop.get());
  Quorin::Time::Testing::ExpectTeardownBetweenRunsCompletesOnThisThread(timers);
}

}  // namespace
