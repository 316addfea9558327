// LibuvLoop.h: the timers of a LoopTimerFactory, completed on a libuv loop.
//
// LibuvTimerDriver owns a LoopTimerFactory, a uv_timer_t armed for
// TimeUntilDue and a uv_async_t that the factory's wake signals, and runs the
// factory's RunDue in their callbacks. Header-only: the application brings
// libuv (pkg-config libuv) and links Quorin::TimeService.
//
//   uv_loop_t loop;
//   uv_loop_init(&loop);
//   auto timers = std::make_unique<Quorin::Time::Service::Loops::LibuvTimerDriver>(&loop);
//   auto timeout = timers->Factory().CreateDurationTimer();
//   timeout->Start(std::chrono::seconds(5),
//                  [&] { uv_stop(&loop); },   // on the loop
//                  [] {});                    // cancelled
//   uv_run(&loop, UV_RUN_DEFAULT);     // until uv_stop(&loop)
//   timers.reset();                    // closes its handles...
//   uv_run(&loop, UV_RUN_NOWAIT);      // ...which the loop then frees
//   uv_loop_close(&loop);
//
// Threads: every completion runs inside RunDue, in a callback of the loop.
// Start, Cancel and IsPending are safe from any thread; one made on another
// thread wakes the loop through the uv_async_t (uv_async_send, the one libuv
// call that is safe from any thread). Teardown completes pending starts
// with SecondOutcome on the destroying thread.
//
// Ownership and teardown: construct and destroy the driver on the loop's
// thread (from a callback of the loop, a timer callback included) or while
// the loop is not running. Its handles are closed by the destructor and freed
// by their close callbacks, which run the next time the loop runs: run it
// once more (UV_RUN_NOWAIT) before uv_loop_close, as for any handle.
//
// Notes:
//   - The uv_async_t stays referenced while the driver lives (an
//     unreferenced one is not even polled by a loop with nothing else to
//     do, so a wake would be lost), so uv_run(UV_RUN_DEFAULT) does not
//     return by itself, as with a listening socket: end it with uv_stop, or
//     destroy the driver from a callback when its work is done.
//   - Options::wake is the driver's own: a wake given in the options is
//     replaced.
//   - libuv counts its timers in whole milliseconds: the timer is armed for
//     TimeUntilDue rounded up, so completions come about a millisecond after
//     their due time, never before it.
//   - The uv_timer_t is re-armed only when the earliest due start moves
//     earlier; when it fires early by that rule, RunDue runs nothing and the
//     timer is armed again.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <time/service/LoopTimerFactory.h>

namespace Quorin::Time::Service::Loops {

// A LoopTimerFactory whose RunDue runs on a uv_loop_t. Not copyable or
// movable.
class LibuvTimerDriver {
 public:
  // Creates the factory and the driver's two handles on `loop`, which must
  // outlive the driver's handles (see above). Throws std::runtime_error if
  // libuv refuses a handle, and what the LoopTimerFactory constructor throws.
  explicit LibuvTimerDriver(uv_loop_t* loop, LoopTimerFactory::Options options = {}) {
    auto handles = std::make_unique<Handles>();
    handles->loop = loop;
    handles->timer.data = handles.get();
    handles->async.data = handles.get();
    // Nothing is pending yet: the wake is not called before uv_async_init.
    options.wake = [async = &handles->async] { uv_async_send(async); };
    handles->factory = std::make_unique<LoopTimerFactory>(std::move(options));
    if (uv_timer_init(loop, &handles->timer) != 0) {
      throw std::runtime_error("LibuvTimerDriver: uv_timer_init failed");
    }
    if (uv_async_init(loop, &handles->async, &OnAsync) != 0) {
      // The timer is a handle of the loop now: its close frees the handles.
      handles->factory.reset();
      handles->open = 1;
      Handles* const closing = handles.release();
      uv_close(reinterpret_cast<uv_handle_t*>(&closing->timer), &OnClose);
      throw std::runtime_error("LibuvTimerDriver: uv_async_init failed");
    }
    handles_ = handles.release();
  }
  LibuvTimerDriver(const LibuvTimerDriver&) = delete;
  LibuvTimerDriver& operator=(const LibuvTimerDriver&) = delete;
  // Destroys the factory (completing what is pending with SecondOutcome on
  // this thread), then closes the handles. On the loop's thread, a callback
  // of the driver's included, or while the loop is not running.
  ~LibuvTimerDriver() {
    handles_->factory.reset();
    uv_timer_stop(&handles_->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles_->timer), &OnClose);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles_->async), &OnClose);
  }

  // The factory whose timers complete on the loop. Safe from any thread
  // while the driver lives.
  LoopTimerFactory& Factory() noexcept { return *handles_->factory; }

 private:
  // Freed by the close callback of the last of its two handles.
  struct Handles {
    uv_loop_t* loop = nullptr;
    uv_timer_t timer{};
    uv_async_t async{};
    std::uint64_t armedFor = 0;                 // the loop time (ms) the timer is armed for
    int open = 2;                               // handles not yet closed
    std::unique_ptr<LoopTimerFactory> factory;  // null once the driver is gone
  };

  static void OnTimer(uv_timer_t* timer) { Pump(static_cast<Handles*>(timer->data)); }
  static void OnAsync(uv_async_t* async) { Pump(static_cast<Handles*>(async->data)); }
  static void OnClose(uv_handle_t* handle) {
    auto* handles = static_cast<Handles*>(handle->data);
    if (--handles->open == 0) delete handles;
  }

  // On the loop: runs what is due, then arms the timer for what is next,
  // unless a callback destroyed the driver meanwhile (the handles outlive
  // it until their close callbacks).
  static void Pump(Handles* handles) {
    LoopTimerFactory* const running = handles->factory.get();
    if (running == nullptr) return;
    running->RunDue();
    if (!handles->factory) return;
    Arm(handles);
  }

  static void Arm(Handles* handles) {
    const std::chrono::nanoseconds wait = handles->factory->TimeUntilDue();
    auto* const timer = reinterpret_cast<uv_handle_t*>(&handles->timer);
    if (wait == std::chrono::nanoseconds::max()) {
      uv_timer_stop(&handles->timer);
      return;
    }
    uv_update_time(handles->loop);
    const std::uint64_t now = uv_now(handles->loop);
    const std::uint64_t millis =
        wait <= std::chrono::nanoseconds::zero() ? 0 : CeilMilliseconds(wait);
    const std::uint64_t due = now + millis;
    if (uv_is_active(timer) != 0 && handles->armedFor <= due) return;
    handles->armedFor = due;
    uv_timer_start(&handles->timer, &OnTimer, millis, 0);
  }

  // `wait` in whole milliseconds, rounded up, at most a day: further out the
  // timer fires, RunDue runs nothing, and the timer is armed again.
  static std::uint64_t CeilMilliseconds(std::chrono::nanoseconds wait) {
    constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24);
    if (wait > kLongestWait) wait = kLongestWait;
    return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  Handles* handles_ = nullptr;
};

}  // namespace Quorin::Time::Service::Loops
