// RepeatingTimer.h: a callback run every period until stopped, on any
// duration timer.
//
// RepeatingTimer starts its IDurationTimer once per tick. Its due times lie
// on a fixed grid, start + k * period on the timer's clock, so ticks do not
// drift however late each one runs:
//
//   Quorin::Time::Service::ThreadTimerFactory factory;
//   Quorin::Time::Service::RepeatingTimer heartbeat(factory.CreateDurationTimer());
//   heartbeat.Start(std::chrono::milliseconds(100), [&] { SendHeartbeat(); });
//   ...
//   heartbeat.Stop();
//
// The clock. A duration timer has no clock to read, yet the next duration is
// the next grid point minus the current time, so RepeatingTimer also takes the
// steady clock the timer counts on. The one-argument constructor uses
// SteadyClock, the clock of ThreadTimerFactory's duration timers. A
// ManualTimerFactory's duration timers count on its Steady() clock, which its
// CreateSteadyClock() returns; with SteadyClock instead, the ticks would read
// real time and land off the manual grid. Code written against Factory can
// pass the factory's CreateSteadyClock() for both:
//
//   ManualTimerFactory factory;
//   RepeatingTimer ticker(factory.CreateDurationTimer(), factory.CreateSteadyClock());
//
// Ticks. Start(period, onTick) reads the clock once: the first tick is due at
// that reading plus period, each later one a period after the one before it.
// A tick runs on the timer's thread (the service's worker; the thread that
// calls Advance for ManualTimerFactory). A tick that runs late (time jumped,
// the thread was busy, onTick took longer than a period) runs once, and the
// next due time is the first grid point after the clock's reading once onTick
// has returned: missed ticks are skipped, never run back to back.
//
// Thread safety: Start, Stop and IsRunning are safe from any thread at once,
// onTick included; the destructor may run on any thread, onTick included.
// onTick itself never runs twice at once: the next tick is started only once
// it has returned.
//
// Notes:
//   - Start while running restarts: the pending tick is cancelled and the grid
//     starts again from the new reading, with the new period and callback.
//     A tick whose timer callback has begun but that has not yet called
//     onTick when Stop or Start comes does not call it.
//   - Stop from another thread does not wait for a tick running at that
//     moment: that tick finishes, and no further tick comes. Called from
//     onTick, Stop means that tick is the last.
//   - Stop and the destructor release the callback: what onTick captures is
//     destroyed there (or, for a tick running at that moment, when it returns).
//   - Teardown: when the destructor returns, no onTick is running or will ever
//     run. A tick running on another thread is waited for (the one hazard, as
//     for any timer: destroying it while holding a lock that onTick needs
//     deadlocks); called from onTick it does not wait for that tick.
//     Destroying it from inside onTick is allowed.
//   - The duration timer is best given to this object alone. Its last owner
//     destroys it, with the timer contract's teardown. If the timer is shared,
//     the teardown rule above still holds for onTick; the SecondOutcome of the
//     cancelled tick may then run later on the timer's thread, doing nothing,
//     and the timer's other starts are not touched.
//   - If the timer completes a tick with SecondOutcome that this object did
//     not ask for (its factory was destroyed, someone else cancelled it), the
//     repeating timer stops: IsRunning becomes false and no tick follows.
//   - An exception from onTick stops the repeating timer and passes on to the
//     thread that ran the tick (ThreadTimerFactory's Options::onCallbackException,
//     or out of ManualTimerFactory::Advance).
//   - A grid point past TimePoint::max() is never reached: the repeating
//     timer then stays running with no tick to come (TimePoint::max() itself
//     is a grid point like any other).
//   - Each tick is one Start of the timer (for ThreadTimerFactory: a record
//     taken from its store, and the completion callback's allocation).
#pragma once

#include <functional>
#include <memory>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/service/Export.h>

namespace Quorin::Time::Service {

namespace Detail {
class RepeatingTimerState;
}  // namespace Detail

// Not copyable or movable: its pending tick refers to its state.
class QUORIN_TIME_SERVICE_API RepeatingTimer {
 public:
  // Ticks on `timer`, whose durations count on SteadyClock (as
  // ThreadTimerFactory's do). Throws std::invalid_argument for an empty timer.
  explicit RepeatingTimer(std::shared_ptr<IDurationTimer> timer);
  // Ticks on `timer`, whose durations count on `clock`. Throws
  // std::invalid_argument for an empty timer or clock.
  RepeatingTimer(std::shared_ptr<IDurationTimer> timer, std::shared_ptr<ISteadyClock> clock);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  // Stops, waits for a tick running on another thread, and releases the
  // timer (see Teardown above). Safe from any thread, onTick included.
  ~RepeatingTimer();

  // Runs onTick every `period` from now on, until Stop; restarts if running.
  // Throws std::invalid_argument for a period that is zero or negative, and
  // changes nothing then. Passes on what the timer's Start throws; that, or a
  // null id from it, leaves the repeating timer stopped. An empty onTick is
  // allowed and runs nothing. Safe from any thread.
  void Start(Duration period, std::function<void()> onTick);
  // Cancels the pending tick: no tick follows, except one that another
  // thread had already handed to onTick, which runs to its end. Does nothing
  // when stopped. Safe from any thread; never waits for onTick.
  void Stop();
  // True from Start until Stop, a failed Start, the destructor, an exception
  // from onTick, or a SecondOutcome it did not ask for. Safe from any thread.
  bool IsRunning() const;

 private:
  std::shared_ptr<Detail::RepeatingTimerState> state_;
};

}  // namespace Quorin::Time::Service
