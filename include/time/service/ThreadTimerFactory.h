// ThreadTimerFactory.h: a ready timer service on one worker thread.
//
// ThreadTimerFactory is a Factory whose timers all run on one worker thread,
// started by its constructor and joined by its destructor. The worker is
// named "quorin-timer" where the platform keeps thread names (Linux; Windows
// where SetThreadDescription exists), as top, ps and debuggers show it.
// Deadline timers complete a start when their clock's Now reaches the
// deadline; duration timers count on the standard steady clock from the
// moment of Start.
// ClockFactory's clock creators are used (override them to run the deadline
// timers on clocks of your own).
//
//   Quorin::Time::Service::ThreadTimerFactory factory;
//   auto timer = factory.CreateSteadyDeadlineTimer();
//   TimerId* id = timer->Start(now + 50ms, onExpired, onCancelled);
//   timer->Cancel(id);  // true: onCancelled runs on the worker
//
// Its timers keep the timer contract written at the top of <time/Timer.h>.
// What this service adds to it:
//   - Threads: completions run on the worker thread, one after the other (a
//     slow callback delays the others), except those that teardown runs on
//     the destroying thread. Start, Cancel and IsPending are safe from any
//     thread, callbacks included; no callback runs while the service holds
//     its lock.
//   - Destroying a timer completes its cancelled starts (in Cancel order)
//     and then its pending ones (in start order) with SecondOutcome on the
//     destroying thread, one at a time, after waiting for a callback of that
//     timer that runs on another thread, unless the destructor runs inside
//     that very callback. Each start stays pending until its own callback
//     begins: a Cancel meanwhile (from one of these callbacks, say) wins,
//     and that start then completes once, among the cancelled ones in Cancel
//     order, before the pending ones left. So an object that owns its timer
//     and whose callbacks capture `this` may be destroyed from any thread:
//     once its timer member is gone, none of its callbacks is running or
//     still to come.
//   - The one hazard: destroying a timer, or the factory, while holding a
//     lock that such a running callback needs deadlocks.
//   - Ids are values drawn from one process-wide space (even values; the
//     test double's are odd), never null, never dereferenced: null, foreign,
//     stale and random ids give false. No two pending starts share one,
//     whatever their factory. Where pointers hold 64 bits ids are never
//     reused; where they hold 32 bits a kept id names no later start for at
//     least 2^28 starts after it. Order among equally late starts is the
//     factory's start order, independent of the ids.
//   - Limits: at most 2^19 (524,288) starts are pending at once where
//     pointers hold 32 bits, 2^31 where they hold 64, counted over every
//     factory of the process. StartWithReason beyond that throws
//     std::length_error: nothing is started, the callback is not run, and
//     the starts already made are untouched. (std::bad_alloc likewise when
//     memory runs out.)
//   - Clocks: every SteadyClock (exactly that class) and every duration is
//     waited for on the standard steady clock with no polling. The library's
//     SystemClock is waited for with an alarm on the operating system's wall
//     clock that also fires when that clock is set (Linux; elsewhere it is
//     polled). Any other clock (an ISteadyClock of your own, a manual clock,
//     a Chronometer) is read by the worker once per delivery round and at
//     least every Options::pollInterval (10 ms by default) while starts on it
//     are pending, so a clock set forward or back is noticed within that
//     interval; its Now is called without the service's lock held.
//   - Destroying the factory first lets the worker's running callback return
//     and joins the worker, then completes what is left of all its timers
//     with SecondOutcome on the destroying thread: cancelled starts (in
//     Cancel order), then pending ones (in start order), one at a time, each
//     pending until its callback begins, as for a timer. Starts made
//     meanwhile complete at once, with SecondOutcome, on the thread that
//     makes them. Destroying it from one of its own callbacks is allowed:
//     what is left completes on the worker before the destructor returns,
//     and the worker ends by itself once that callback returns (it is
//     detached, not joined).
//   - Outliving the factory: a timer object may outlive its factory and stays
//     safe. A Start on it then completes at once, with SecondOutcome, on the
//     calling thread, before Start returns (there is no worker left): an
//     exception from that callback leaves Start. Cancel and IsPending give
//     false.
//   - Exceptions escaping a callback (or thrown by a polled clock's Now):
//     with Options::onCallbackException set, the service catches them, calls
//     that handler with the exception on the thread that ran the callback,
//     and goes on with the next completion. Without a handler (the default)
//     std::terminate is called, as for an exception leaving any thread's
//     function: the service cannot know which errors are safe to drop, and a
//     lost error must not pass unseen, nor may the worker die quietly with
//     starts pending. A handler that throws also ends in std::terminate.
//   - Costs: a start allocates nothing of the service's own (records are
//     reused; more are made only when more starts are pending than ever
//     before) and the callback is moved, not copied. A start due 2 ms or more
//     from now on the steady clock, every Cancel and IsPending take no lock;
//     a start due sooner, or on a polled clock, takes the service's lock for
//     constant work. A start wakes the worker only if it must act before it
//     would wake anyway.
//   - Overload: callers that outrun the worker (more than 8,192 queued starts
//     or cancels) wait for it, so they are slowed to its pace and memory
//     stops growing; records of a drained backlog are reused, never given
//     back.
//
// Notes:
//   - Deadlines beyond the steady clock's range (TimePoint max, Duration max)
//     are clamped: such a start stays pending until cancelled. Past deadlines
//     and zero or negative durations complete promptly with FirstOutcome.
//   - CreateDeadlineTimer keeps its clock alive; an empty clock throws
//     std::invalid_argument.
//   - How the engine works (a start's record, lock rules, the constants and
//     why) is described in the service's sources (src/service/README.md).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/service/Export.h>

namespace Quorin::Time::Service {

namespace Detail {
class ServiceEngine;
}  // namespace Detail

// Not copyable or movable: it owns a thread. Its creators and the timers they
// return are safe to use from any thread.
class QUORIN_TIME_SERVICE_API ThreadTimerFactory : public Factory {
 public:
  struct Options {
    // How often the worker re-reads polled clocks while starts on them are
    // pending. Must be positive; an interval above one hour counts as one
    // hour.
    static constexpr std::chrono::milliseconds kDefaultPollInterval{10};
    std::chrono::microseconds pollInterval = kDefaultPollInterval;
    // Receives, on the worker, each exception that escapes a callback. Empty:
    // std::terminate.
    std::function<void(std::exception_ptr)> onCallbackException;
  };

  // Starts the worker with the default Options.
  ThreadTimerFactory();
  // Starts the worker. Throws std::invalid_argument for a pollInterval that
  // is not positive, std::system_error if the thread cannot be started.
  explicit ThreadTimerFactory(Options options);
  ThreadTimerFactory(const ThreadTimerFactory&) = delete;
  ThreadTimerFactory& operator=(const ThreadTimerFactory&) = delete;
  // Completes every pending start with SecondOutcome on this thread, after
  // the worker has ended (see the contract above).
  ~ThreadTimerFactory() override;

  // A new timer whose durations run on the standard steady clock from the
  // moment of Start. Safe to call from any thread.
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;
  // A new timer that completes a start when clock->Now() reaches its
  // deadline; it keeps `clock` alive. Safe to call from any thread. Throws
  // std::invalid_argument if `clock` is empty.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;

 private:
  std::shared_ptr<Detail::ServiceEngine> engine_;
  std::thread worker_;
};

}  // namespace Quorin::Time::Service
