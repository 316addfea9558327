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
//     stale and random ids give false, checked against the service's own
//     bounds before anything is read. No two of its pending starts share
//     one, whatever their factory. Where pointers hold 64 bits an id packs
//     the index of the start's record in a store shared by every factory and
//     that record's generation, and ids are never reused. Where they hold 32
//     bits an id is a draw from one counter of the process (29 bits), so a
//     kept id names no later start until the counter comes round, 2^29 - 1
//     draws later: at least 2^28 starts after it, nearly 2^29 while few
//     starts are pending, however often its record is reused. Order among
//     equally late starts is a per-factory 64-bit start sequence,
//     independent of the ids.
//   - Limits: at most 2^19 (524,288) starts are pending at once where
//     pointers hold 32 bits, 2^31 where they hold 64 (memory runs out long
//     before), counted over every factory of the process. StartWithReason
//     beyond that throws std::length_error: nothing is started, the callback
//     is not run, and the starts already made are untouched; a start fits
//     again once one has completed. (std::bad_alloc likewise when memory
//     runs out.)
//   - Clocks: every SteadyClock (exactly that class) and every duration is
//     one clock, waited for on the standard steady clock with no polling.
//     Every SystemClock (exactly that class) is one clock, read once per
//     delivery round and otherwise waited for with an absolute timer on the
//     operating system's wall clock that also fires when that clock is set
//     (timerfd on Linux), so its deadlines need no polling; where there is
//     no such timer it is polled like the clocks below. Any other clock (an
//     ISteadyClock of your own, a manual clock, a Chronometer) is its own
//     polled clock. Polled clocks are read by the worker, once per delivery
//     round and at least every Options::pollInterval (10 ms by default)
//     while starts on them are pending, so a clock set forward or back is
//     noticed within that interval; between reads the worker also wakes at
//     the time the clock's last reading says the earliest deadline is due.
//     Lateness is compared across clocks in nanoseconds.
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
//
// Notes:
//   - Deadlines beyond the steady clock's range (TimePoint max, Duration max)
//     are clamped: such a start stays pending until cancelled. Past deadlines
//     and zero or negative durations complete promptly with FirstOutcome.
//   - CreateDeadlineTimer keeps its clock alive; an empty clock throws
//     std::invalid_argument.
//   - A polled clock's Now is called on the worker without the service's
//     lock held.
//   - Each start takes a record from a store shared by every factory and
//     reused start after start (it allocates only when more starts are
//     pending than ever before) and sits in a timer wheel of its clock; the
//     completion callback is moved, not copied. A start on the steady clock
//     (a duration, a SteadyClock deadline) due 2 ms or more from now, and
//     every Cancel, take no lock:
//     they hand the record to the worker through a lock-free queue, which
//     the worker takes in within about a millisecond (a start due sooner by
//     its due time), so that a churn of starts and cancels shares wake-ups.
//     A start wakes the worker only if it must act before it would wake
//     anyway. A start due sooner, or on a polled clock, takes the service's
//     lock, for constant work after taking in the requests queued before it. The
//     worker holds the lock for steps of bounded work; IsPending takes none.
//   - Overload: each of the two queues holds at most 8,192 requests. A start
//     or Cancel that finds its queue full waits until the worker has taken
//     requests in (10 ms at most without an intake; after that, and inside a
//     callback, it takes them in itself under the lock), so callers that
//     outrun the worker are slowed to its pace: memory stops growing (the
//     records a drained backlog held are reused by later starts, never given
//     back) and a start due soon waits behind at most those requests.
//   - A polled clock is read without the lock: a start made while its
//     reading is taken waits for the next round, even if due at it.
//   - On Linux the worker sets its timer slack to 1 ns, so that the kernel
//     does not defer its wake-ups to batch them.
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
