// The timer contract, checked on LoopTimerFactory through the Asio driver:
// Advance runs the io_context for the step (run_for), Settle runs its ready
// handlers (poll), and the driver's steady_timer and posted wakes are all
// that make RunDue run. Built against standalone Asio, and against
// Boost.Asio with QUORIN_TIME_USE_BOOST_ASIO.
#include <time/service/loops/AsioLoop.h>
#include <time/testing/TimerConformance.h>

#include "LoopDriverTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#if defined(QUORIN_TIME_USE_BOOST_ASIO)
#include <boost/asio/executor_work_guard.hpp>
#define QUORIN_TIME_ASIO_SUITE(name) BoostAsio##name
#else
#include <asio/executor_work_guard.hpp>
#define QUORIN_TIME_ASIO_SUITE(name) Asio##name
#endif

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Duration;
using Quorin::Time::Service::Loops::AsioTimerDriver;
namespace net = Quorin::Time::Service::Loops::AsioDetail::net;

// The io_context of the conformance tests: a work guard keeps run_for
// running for its whole step when nothing is pending.
class Loop {
 public:
  net::io_context& get() { return io_; }
  void RunFor(Duration step) { io_.run_for(step); }
  void RunReady() { io_.poll(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
};
using AsioLoopDriver = Quorin::Time::Testing::LoopConformanceDriver<Loop, AsioTimerDriver>;

}  // namespace

#if defined(QUORIN_TIME_USE_BOOST_ASIO)
QUORIN_TIME_TIMER_CONFORMANCE_TESTS(BoostAsioLoop, AsioLoopDriver);
#else
QUORIN_TIME_TIMER_CONFORMANCE_TESTS(AsioLoop, AsioLoopDriver);
#endif

namespace {

using Quorin::Time::Testing::kLoopPatience;

// A start made by a handler of the loop, outside RunDue, while the driver's
// steady_timer waits for a later one: the loop wakes for it in time.
TEST(QUORIN_TIME_ASIO_SUITE(TimerDriver), StartFromAHandlerWakesTheLoopSooner) {
  Loop loop;
  AsioTimerDriver timers(loop.get());
  Quorin::Time::Testing::ExpectAStartFromTheLoopWakesItSooner(
      loop, timers, [&](std::function<void()> work) { net::post(loop.get(), std::move(work)); });
}

// The driver adds work to the io_context only while starts are pending:
// io.run() returns once the last one has completed, driver alive (the
// io_context stops when it runs out of work, not when run_for times out).
TEST(QUORIN_TIME_ASIO_SUITE(TimerDriver), RunReturnsOnceNothingIsPending) {
  net::io_context io;
  AsioTimerDriver timers(io);
  io.run_for(kLoopPatience);  // nothing pending: returns at once
  EXPECT_TRUE(io.stopped());

  // A start that completed, and one cancelled while the steady_timer waited
  // for it: neither leaves work behind.
  int outcomes = 0;
  const auto timer = timers.Factory().CreateDurationTimer();
  timer->Start(
      5ms, [&] { ++outcomes; }, [] {});
  io.restart();
  io.run_for(kLoopPatience);
  EXPECT_TRUE(io.stopped());
  const auto cancelled = timers.Factory().CreateDurationTimer();
  auto* id = cancelled->Start(
      1h, [] {}, [&] { ++outcomes; });
  io.restart();
  io.poll();              // the steady_timer now waits for the 1 h start...
  cancelled->Cancel(id);  // ...which no longer keeps the io_context busy
  io.run_for(kLoopPatience);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(outcomes, 2);
}

// A start made on another thread while the loop sleeps in run() with
// nothing else to do wakes it; the loop then ends by itself.
TEST(QUORIN_TIME_ASIO_SUITE(TimerDriver), StartFromAnotherThreadWakesARunningLoop) {
  net::io_context io;
  auto work = net::make_work_guard(io);
  AsioTimerDriver timers(io);
  const auto timer = timers.Factory().CreateDurationTimer();
  std::thread loop([&] { io.run_for(kLoopPatience); });
  std::atomic<bool> fired{false};
  timer->Start(
      1ms,
      [&] {
        fired = true;
        work.reset();
      },
      [] {});
  loop.join();
  EXPECT_TRUE(fired);
}

// Destroyed while the loop is not running, the driver completes what is
// pending on the destroying thread; the handlers it left queued then do
// nothing when the loop runs again.
TEST(QUORIN_TIME_ASIO_SUITE(TimerDriver), DestroyedBetweenRunsCompletesWhatIsPending) {
  net::io_context io;
  auto timers = std::make_unique<AsioTimerDriver>(io);
  Quorin::Time::Testing::ExpectTeardownBetweenRunsCompletesOnThisThread(timers);
  io.run();
}

}  // namespace
