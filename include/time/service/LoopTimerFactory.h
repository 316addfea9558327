// LoopTimerFactory.h: timers whose completions run on the application's own
// event loop.
//
// LoopTimerFactory is a Factory whose timers complete inside RunDue(), on the
// thread that calls it: the application's loop thread. It starts no thread.
// The loop asks TimeUntilDue() how long it may sleep, sleeps at most that
// long (epoll_wait's timeout, an asio::steady_timer, a uv_timer_t, an
// event_base timeout), and calls RunDue() when it wakes. A Start or Cancel
// made while the loop sleeps calls Options::wake when the loop must run
// RunDue sooner than TimeUntilDue last said (a teardown never needs it: it
// completes what is left on the destroying thread). Ready drivers for Asio,
// libuv and libevent are in <time/service/loops/>.
//
//   Quorin::Time::Service::LoopTimerFactory::Options options;
//   options.wake = [&] { Wake(); };
//   Quorin::Time::Service::LoopTimerFactory factory(options);
//   auto timer = factory.CreateDurationTimer();
//   timer->Start(std::chrono::milliseconds(50), onExpired, onCancelled);
//   for (;;) {
//     WaitForEvents(factory.TimeUntilDue());   // or until Wake()
//     factory.RunDue();                         // runs onExpired in time
//   }
//
// Its timers keep the timer contract written at the top of <time/Timer.h>.
// What this factory adds to it:
//   - Threads: every completion runs inside RunDue, one after the other,
//     except those that teardown runs on the destroying thread. Start, Cancel
//     and IsPending are safe from any thread, callbacks included.
//   - The loop thread: the thread that constructed the factory until RunDue
//     runs on another thread, then the last thread that ran RunDue.
//   - Costs: a start allocates nothing of the factory's own once warm. On
//     the loop thread (inside RunDue or between its calls), Start (any
//     clock, any due time), Cancel and IsPending take no lock and wait for
//     nothing, with one exception: a Start or Cancel that finds its request
//     ring full (8,192 requests queued since the last RunDue took them in)
//     takes every queued request in at once, under the factory's lock
//     (uncontended unless another thread wants it; let go and taken again
//     every 256 requests), so once per 8,192 requests. On other
//     threads, as ThreadTimerFactory's: Cancel, IsPending and a steady start
//     due 2 ms or more from now take no lock, a start due sooner or on a
//     polled clock takes the lock for bounded work, and a request that finds
//     its ring full waits up to 10 ms for RunDue to make room. RunDue takes
//     the lock for bounded work.
//   - Destroying a timer or the factory completes what is left with
//     SecondOutcome on the destroying thread, as ThreadTimerFactory does; a
//     callback of that timer running inside RunDue on another thread is
//     waited for, unless the destructor runs inside that very callback.
//   - Clocks: duration timers and deadline timers on the library's
//     SteadyClock are due at their deadline on the standard steady clock.
//     Any other clock, the library's SystemClock included (it may be set),
//     is read once per RunDue and every Options::pollInterval while it has
//     starts pending, so TimeUntilDue counts it as due at its next poll.
//   - Work per RunDue is bounded: it takes in at most 1,024 queued requests
//     (the loop thread's starts and Cancels included), and starts made
//     during the round wait for the next one; TimeUntilDue then says zero.
//     TimeUntilDue may also say less than the time to the earliest start
//     (the engine moves starts down its wheel ahead of their time), never
//     more.
//   - Wake: a Start or Cancel made while the loop waits calls Options::wake
//     once, on the requesting thread, if the loop must run RunDue sooner than
//     TimeUntilDue said; further requests before the next RunDue, requests
//     made inside RunDue (from callbacks), IsPending and teardown call none.
//     Start and Cancel on the loop thread, between calls to RunDue, count as
//     requests too.
//   - Exceptions from callbacks go to Options::onCallbackException, on the
//     thread that runs RunDue; empty, std::terminate.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/service/Export.h>

namespace Quorin::Time::Service {

namespace Detail {
class ServiceEngine;
}  // namespace Detail

class QUORIN_TIME_SERVICE_API LoopTimerFactory : public Factory {
 public:
  struct Options {
    // Called, on whichever thread made the request, when a Start, Cancel or
    // teardown needs RunDue sooner than TimeUntilDue last said; never while
    // nothing changed. It must not throw nor call back into the factory; it
    // typically writes to an eventfd or posts to the loop. May be empty for a loop that
    // starts and cancels only from its own thread, between calls to RunDue.
    std::function<void()> wake;
    // How often polled clocks are re-read while starts on them are pending.
    // Must be positive; an interval above one hour counts as one hour.
    static constexpr std::chrono::milliseconds kDefaultPollInterval{10};
    std::chrono::microseconds pollInterval = kDefaultPollInterval;
    // Receives, inside RunDue, each exception that escapes a callback.
    // Empty: std::terminate.
    std::function<void(std::exception_ptr)> onCallbackException;
  };

  LoopTimerFactory();
  // Throws std::invalid_argument for a pollInterval that is not positive.
  explicit LoopTimerFactory(Options options);
  LoopTimerFactory(const LoopTimerFactory&) = delete;
  LoopTimerFactory& operator=(const LoopTimerFactory&) = delete;
  // Completes every pending start with SecondOutcome on this thread, after
  // a callback running inside RunDue on another thread has returned. Safe
  // from inside RunDue (a callback may destroy the factory).
  ~LoopTimerFactory() override;

  // Runs the SecondOutcomes queued so far and the starts due now, in the
  // contract's order, and returns how many completions it ran. Call it from
  // one thread at a time (normally always the loop thread). Called from
  // inside one of its own callbacks, it runs nothing and returns 0.
  std::size_t RunDue();
  // How long the loop may sleep before it must call RunDue: zero when
  // something is queued or due, std::chrono::nanoseconds::max() when nothing
  // is pending, else the time until the earliest due start. Safe from any
  // thread.
  std::chrono::nanoseconds TimeUntilDue() const;

  // A new timer whose durations run on the standard steady clock from the
  // moment of Start. Safe to call from any thread.
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;
  // A new timer that completes a start when clock->Now() reaches its
  // deadline; it keeps `clock` alive. Throws std::invalid_argument if
  // `clock` is empty. Safe to call from any thread.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;

 private:
  std::shared_ptr<Detail::ServiceEngine> engine_;
};

}  // namespace Quorin::Time::Service
