// ManualTimerFactory.h: a Factory whose clocks and timers move only on Advance.
//
// Code written against Factory gets its clocks, chronometers and timers from
// a ManualTimerFactory in tests. Nothing happens by itself: a test moves time
// with Advance, and the starts that have become due complete there, on the
// test's thread, in a fixed order.
//
//   ManualTimerFactory factory;
//   auto timer = factory.CreateDurationTimer();
//   timer->Start(std::chrono::milliseconds(5), onFired, onCancelled);
//   factory.Advance(std::chrono::milliseconds(4));   // returns 0
//   factory.Advance(std::chrono::milliseconds(1));   // runs onFired, returns 1
//
// Notes:
//   - Clocks. The factory owns one ManualSteadyClock and one
//     ManualSystemClock. CreateSteadyClock and CreateSystemClock hand out
//     shared pointers to those two (they share ownership with the factory, so
//     they stay valid after it is gone); CreateSteadyDeadlineTimer and
//     CreateSystemDeadlineTimer therefore give timers on them.
//     CreateChronometer gives a chronometer on Steady().
//   - Timers. A duration timer is due at Steady().Now() + d as read at Start
//     (saturated at TimePoint::max() and min(), so Duration::max() means
//     "not before the clock reaches TimePoint::max()"). A deadline timer is due when its own
//     clock's Now reaches the deadline; it may be bound to any clock, one of the user's included.
//     One timer may have any number of starts pending at once.
//   - Advance(d) moves both clocks by d first and then completes, with
//     FirstOutcome, every pending start whose clock has reached its due time.
//     They run in the order in which they became due: the one furthest past
//     its due time first (for starts on one clock, that is by due time), starts
//     equally far past in the order they were started. A start made from a
//     callback that is due at once completes in the same Advance; a start due
//     later does not, even if the step would have covered it in real time.
//   - Changing Steady() or System() directly moves time but completes
//     nothing; the next Advance (Advance(Duration(0)) will do) completes what
//     became due. The same goes for a user's clock.
//   - Completion. Each start completes exactly once: on Advance (FirstOutcome);
//     on Cancel, when its timer is destroyed, or when the factory is destroyed
//     (SecondOutcome), always on the thread making that call. After the
//     factory is gone, a Start on a surviving timer completes with
//     SecondOutcome before it returns.
//   - Ids. Each start gets a fresh id, never reused. Ids are opaque numbers,
//     never dereferenced: Cancel and IsPending give false for null, unknown or
//     completed ids, and a timer's Cancel and IsPending also for ids of other
//     timers.
//   - Callbacks run with no lock held: they may call Start, Cancel, Advance
//     and destroy timers. An exception from a callback leaves the call that
//     ran it (Advance, Cancel); the start has completed by then, and the
//     others that were due stay pending for the next Advance. A callback that
//     throws while a timer or the factory is destroyed terminates the program.
//
// Thread safety: every operation of the factory, its clocks and its timers
// may be called from any thread at once, and timers may be used and destroyed
// while the factory is destroyed on another thread (destroying the factory
// itself races with calls on it, as for any object). The order above holds
// within one Advance; completions of concurrent Advance calls interleave.
#pragma once

#include <cstddef>
#include <memory>

#include <time/Chronometer.h>
#include <time/Clock.h>
#include <time/Factory.h>
#include <time/Timer.h>
#include <time/testing/Export.h>
#include <time/testing/ManualClock.h>

namespace Quorin::Time::Testing {

namespace Detail {
class ManualScheduler;
}

// Not copyable or movable: its timers and clocks refer to its state.
class QUORIN_TIME_TESTING_API ManualTimerFactory : public Factory {
 public:
  // Both clocks start at count 0 (the system clock at the epoch).
  ManualTimerFactory();
  ManualTimerFactory(TimePoint steadyStart, TimePoint systemStart);
  ManualTimerFactory(const ManualTimerFactory&) = delete;
  ManualTimerFactory& operator=(const ManualTimerFactory&) = delete;
  // Completes every pending start with SecondOutcome, in start order.
  ~ManualTimerFactory() override;

  // The factory's monotonic clock; duration timers count on it.
  ManualSteadyClock& Steady() noexcept;
  const ManualSteadyClock& Steady() const noexcept;
  // The factory's wall clock.
  ManualSystemClock& System() noexcept;
  const ManualSystemClock& System() const noexcept;

  // Steady(), shared with the factory. Every call returns the same clock.
  std::shared_ptr<ISteadyClock> CreateSteadyClock() override;
  // System(), shared with the factory. Every call returns the same clock.
  std::shared_ptr<ISystemClock> CreateSystemClock() override;
  // A new chronometer on Steady(): its Now is Steady().Now(), its elapsed
  // time counts from this call.
  std::shared_ptr<IChronometer> CreateChronometer() override;

  // A new timer whose durations count on Steady().
  std::shared_ptr<IDurationTimer> CreateDurationTimer() override;
  // A new timer whose deadlines are read on `clock`, which it keeps. Throws
  // std::invalid_argument for an empty clock.
  std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override;

  // Moves both clocks forward by `step`, then completes every due start with
  // FirstOutcome, on this thread, in the order given above. Returns how many
  // it completed. Throws std::invalid_argument for a negative step and
  // std::overflow_error if a clock would pass TimePoint::max(); nothing
  // changes then.
  std::size_t Advance(Duration step);
  std::size_t RunUntilIdle();
  // Number of starts, of all this factory's timers, not yet completed.
  std::size_t PendingCount() const;
  // Completes the pending start `id` of any of this factory's timers with
  // SecondOutcome, on this thread, and returns true; false if it is not
  // pending.
  bool Cancel(TimerId* id);
  // Whether `id` is a pending start of one of this factory's timers.
  bool IsPending(const TimerId* id) const;

 private:
  std::shared_ptr<Detail::ManualScheduler> scheduler_;
};

}  // namespace Quorin::Time::Testing
