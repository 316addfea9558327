// ThreadTimerFactory.h: a ready timer service on one worker thread.
//
// ThreadTimerFactory is a Factory whose timers all run on one worker thread,
// started by its constructor and joined by its destructor. Deadline timers
// complete a start when their clock's Now reaches the deadline; duration
// timers count on the standard steady clock from the moment of Start.
// ClockFactory's clock creators are used (override them to run the deadline
// timers on clocks of your own).
//
//   Quorin::Time::Service::ThreadTimerFactory factory;
//   auto timer = factory.CreateSteadyDeadlineTimer();
//   TimerId* id = timer->Start(now + 50ms, onExpired, onCancelled);
//   timer->Cancel(id);  // true: onCancelled runs on the worker
//
// Contract of every timer it creates:
//   - Every start completes exactly once, on the worker thread (but see
//     "outliving the factory"), with one reason:
//       FirstOutcome:  its time was reached; never before its deadline as its
//                      own clock reads it;
//       SecondOutcome: it was cancelled by Cancel, by destroying its timer
//                      object, or by destroying the factory.
//   - Cancel(id) returns true exactly when it wins against expiry; that start
//     then completes with SecondOutcome. It returns false for a start that
//     has completed or is completing (its callback may be running right now).
//   - Ids are opaque 64-bit values, never reused (on platforms whose pointers
//     hold 64 bits) and never dereferenced: Cancel and IsPending look them up,
//     and an unknown id, one from another timer, a stale one or null gives
//     false.
//   - Start, Cancel and IsPending are safe from any thread, callbacks
//     included: no callback runs while the service holds its lock, so a
//     callback may start, cancel or destroy timers, its own included.
//   - Starts due at the same time on the same clock complete in start order.
//     Completions of one batch run one after the other: a slow callback
//     delays the others.
//   - Waiting: a deadline on a SteadyClock (exactly that class) or a duration
//     is waited for on the standard steady clock, with no polling. Any other
//     clock (a system clock, an ISteadyClock of your own, a Chronometer) is
//     read by the worker at least every Options::pollInterval (10 ms by
//     default), so a wall clock set forward or back is noticed within that
//     interval; between reads the worker also wakes at the time the clock's
//     last reading says the earliest deadline is due.
//   - Destroying the factory completes every pending start with
//     SecondOutcome, then joins the worker. Starts made by a callback during
//     that time complete at once with SecondOutcome.
//   - Outliving the factory: a timer object may outlive its factory and stays
//     safe. A Start on it then completes at once, with SecondOutcome, on the
//     calling thread, before Start returns (there is no worker left); Cancel
//     and IsPending give false.
//   - Exceptions escaping a callback (or thrown by a polled clock's Now):
//     with Options::onCallbackException set, the worker catches them, calls
//     that handler on the worker with the exception, and goes on with the
//     next completion. Without a handler (the default) std::terminate is
//     called, as for an exception leaving any thread's function: the service
//     cannot know which errors are safe to drop, and a lost error must not
//     pass unseen, nor may the worker die quietly with starts pending. A
//     handler that throws also ends in std::terminate.
//
// Notes:
//   - Deadlines beyond the steady clock's range (TimePoint max, Duration max)
//     are clamped: such a start stays pending until cancelled. Past deadlines
//     and zero or negative durations complete promptly with FirstOutcome.
//   - CreateDeadlineTimer keeps its clock alive; an empty clock throws
//     std::invalid_argument.
//   - A polled clock's Now is called on the worker without the service's
//     lock held.
//   - Destroying the factory from one of its own callbacks is allowed: the
//     pending starts complete with SecondOutcome after that callback returns,
//     and the worker then ends by itself (it is detached, not joined).
//   - Starting on a timer object after its factory is gone runs the callback
//     on the calling thread: an exception from it leaves Start.
//   - Each start costs one map node and its heap slot; the completion
//     callback is moved, not copied. The lock is one mutex, with the worker
//     served first when it is waiting for it.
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
class TimerEngine;
}  // namespace Detail

// Not copyable or movable: it owns a thread. Its creators and the timers they
// return are safe to use from any thread.
class QUORIN_TIME_SERVICE_API ThreadTimerFactory : public Factory {
 public:
  struct Options {
    // How often the worker re-reads clocks other than SteadyClock while
    // starts on them are pending. Must be positive.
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
  // Completes every pending start with SecondOutcome, then joins the worker.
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
  std::shared_ptr<Detail::TimerEngine> engine_;
  std::thread worker_;
};

}  // namespace Quorin::Time::Service
