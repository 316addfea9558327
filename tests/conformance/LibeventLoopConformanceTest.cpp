// The timer contract, checked on LoopTimerFactory through the libevent
// driver: Advance runs the event_base for the step (event_base_loopexit
// after it), Settle runs it once without blocking (EVLOOP_NONBLOCK), and the
// driver's timer event and socket pair are all that make RunDue run.
#include <time/service/loops/LibeventLoop.h>
#include <time/testing/TimerConformance.h>

#include "LoopDriverTest.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::Service::Loops::LibeventTimerDriver;

// An event_base, run for a given time or once.
class Base {
 public:
  Base() : base_(event_base_new()) {}
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  ~Base() { event_base_free(base_); }

  event_base* get() { return base_; }
  // Runs the base for `step`, rounded up to whole microseconds.
  void RunFor(Duration step) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(step).count();
    timeval after{};
    after.tv_sec = static_cast<decltype(after.tv_sec)>(us / 1000000);
    after.tv_usec = static_cast<decltype(after.tv_usec)>(us % 1000000);
    event_base_loopexit(base_, &after);
    event_base_loop(base_, 0);
  }
  void RunReady() { event_base_loop(base_, EVLOOP_NONBLOCK); }

 private:
  event_base* base_;
};

using LibeventLoopDriver = Quorin::Time::Testing::LoopConformanceDriver<Base, LibeventTimerDriver>;

}  // namespace

QUORIN_TIME_TIMER_CONFORMANCE_TESTS(LibeventLoop, LibeventLoopDriver);

namespace {

using Quorin::Time::Testing::kLoopPatience;

// A start made by a callback of the base, outside RunDue, while the
// driver's timer event waits for a later one: the loop wakes for it in time.
TEST(LibeventTimerDriver, StartFromACallbackWakesTheLoopSooner) {
  Base base;
  LibeventTimerDriver timers(base.get());
  std::function<void()> later;
  Quorin::Time::Testing::ExpectAStartFromTheLoopWakesItSooner(
      base, timers, [&](std::function<void()> work) {
        later = std::move(work);
        const timeval now{};
        event_base_once(
            base.get(), -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void* arg) {
              (*static_cast<std::function<void()>*>(arg))();
            },
            &later, &now);
      });
}

// A start made on another thread while the base waits for a far one wakes
// it through the socket pair, with no threading enabled in libevent.
TEST(LibeventTimerDriver, StartFromAnotherThreadWakesARunningLoop) {
  Base base;
  LibeventTimerDriver timers(base.get());
  const auto far = timers.Factory().CreateDurationTimer();
  far->Start(
      1h, [] {}, [] {});
  const auto timer = timers.Factory().CreateDurationTimer();
  std::atomic<bool> fired{false};
  std::thread other([&] {
    timer->Start(
        1ms,
        [&] {
          fired = true;
          event_base_loopbreak(base.get());
        },
        [] {});
  });
  base.RunFor(kLoopPatience);  // until the callback breaks it
  other.join();
  EXPECT_TRUE(fired);
}

// Destroyed while the base is not running, the driver completes what is
// pending on the destroying thread and leaves no event of its own behind.
TEST(LibeventTimerDriver, DestroyedBetweenRunsCompletesWhatIsPending) {
  Base base;
  auto timers = std::make_unique<LibeventTimerDriver>(base.get());
  Quorin::Time::Testing::ExpectTeardownBetweenRunsCompletesOnThisThread(timers);
  EXPECT_EQ(event_base_get_num_events(base.get(), EVENT_BASE_COUNT_ADDED | EVENT_BASE_COUNT_ACTIVE),
            0);
}

}  // namespace
