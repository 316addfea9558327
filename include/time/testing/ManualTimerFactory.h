// ManualTimerFactory.h: a Factory whose clocks and timers move only on Advance.
//
// Code written against Factory gets its clocks, chronometers and timers from
// a ManualTimerFactory in tests. Nothing happens by itself: a test moves time
// with Advance, and the completions that are due run there, on the test's
// thread, in a fixed order. Its timers keep the timer contract written at the
// top of <time/Timer.h>, as the timer service does, with the same observable
// order; where the contract says that a completion is queued or delivered,
// here it runs in the next Advance or RunUntilIdle.
//
//   ManualTimerFactory factory;
//   auto timer = factory.CreateDurationTimer();
//   TimerId* id = timer->Start(std::chrono::milliseconds(5), onFired, onCancelled);
//   factory.Advance(std::chrono::milliseconds(4));   // returns 0
//   factory.Advance(std::chrono::milliseconds(1));   // runs onFired, returns 1
//   timer->Cancel(id);                               // false: it has completed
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
//     "not before the clock reaches TimePoint::max()"). A deadline timer is
//     due when its own clock's Now reaches the deadline; it may be bound to
//     any clock, one of the user's included. One timer may have any number of
//     starts pending at once.
//   - Delivery. Advance(d) moves both clocks by d first; then it and
//     RunUntilIdle run delivery rounds, as the contract's point 5 says, until
//     nothing is queued or due: each round runs the SecondOutcomes queued by
//     Cancel (in Cancel order), then the starts found due with FirstOutcome,
//     furthest past its due time first, ties in start order. Each clock is
//     read once per round; the factory's two clocks are two clocks, every
//     SteadyClock object counts as one clock and every SystemClock object as
//     another, and each other clock object is a clock of its own. A start
//     made from a callback that is due at once completes in the same call; a
//     start due later does not, even if the step would have covered it in
//     real time.
//   - Cancel runs nothing (contract point 2): the SecondOutcome runs in a
//     later round, in the same Advance when Cancel is called from one of its
//     callbacks, otherwise in the next Advance (Advance(Duration(0)) will do)
//     or RunUntilIdle.
//   - Changing Steady() or System() directly moves time but completes
//     nothing; the next Advance or RunUntilIdle completes what became due.
//     The same goes for a user's clock.
//   - Teardown (contract point 3). A timer's destructor, and the factory's
//     for all its timers, runs on the destroying thread the SecondOutcomes
//     queued by Cancel (in Cancel order), then completes the pending starts
//     with SecondOutcome (in start order), one at a time: a start stays
//     pending until its callback begins, so a callback's Cancel still wins
//     against it, and that start then completes next. A callback running in
//     an Advance on another thread is waited for, the one the destructor is
//     called from is not. A callback may destroy its own timer and the
//     factory, also during Advance. After the factory is gone, a
//     Start on a surviving timer completes with SecondOutcome before it
//     returns.
//   - Ids are drawn, with those of every other ManualTimerFactory of the
//     process, from one space of odd values (the timer service's are even),
//     so no two pending starts of the process share one. They are opaque
//     and never dereferenced. A kept id names no later start until the
//     space comes round: after 2^31 draws on targets with 32-bit pointers
//     (values still held by pending starts of any factory are then passed
//     over), after 2^63 (never, in practice) with 64-bit pointers. Start
//     order for ties is a sequence of the factory's own.
//   - When no id is left (2^31 - 1 pending at once with 32-bit pointers:
//     memory runs out first) StartWithReason throws std::length_error:
//     nothing is started and the callback is not run. A cancelled start
//     keeps its id until its SecondOutcome has run.
//   - An empty completion callback is accepted and completes as usual, with
//     nothing to run.
//   - Callbacks run with no lock held: they may call Start, Cancel, Advance,
//     RunUntilIdle and destroy timers and the factory. An exception from a
//     callback leaves the call that ran it (Advance, RunUntilIdle); the start
//     has completed by then, and the others of its round stay queued or due
//     for the next call. A callback that throws while a timer or the factory
//     is destroyed terminates the program.
//   - Cost: Advance takes O(k log n) for k due starts among n pending
//     (docs/performance.md).
//
// Thread safety: every operation of the factory, its clocks and its timers
// may be called from any thread at once, and timers may be used and destroyed
// while the factory is destroyed on another thread (destroying the factory
// itself races with calls on it, as for any object). Concurrent Advance calls
// move the clocks one after the other; their rounds interleave, each
// completion running once, on one of them. The one hazard of the contract
// holds: destroying a timer while holding a lock that its running callback
// needs deadlocks.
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
  // Completes, on this thread, the queued SecondOutcomes in Cancel order and
  // then every pending start with SecondOutcome in start order, and waits
  // for callbacks running on other threads (see Teardown above).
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

  // Moves both clocks forward by `step`, then runs delivery rounds on this
  // thread, as above, until nothing is queued or due. Returns how many
  // completions it ran (FirstOutcome and SecondOutcome). Throws
  // std::invalid_argument for a negative step and std::overflow_error if a
  // clock would pass TimePoint::max(); nothing changes then.
  std::size_t Advance(Duration step);
  // Runs delivery rounds as Advance does, without moving time: the queued
  // SecondOutcomes and the starts already due. Returns how many ran.
  std::size_t RunUntilIdle();
  // Number of pending starts (those IsPending is true for) of all this
  // factory's timers. Queued SecondOutcomes are not counted.
  std::size_t PendingCount() const;
  // Cancels the pending start `id` of any of this factory's timers, as the
  // timer's own Cancel does: true exactly when its callback has not begun;
  // its SecondOutcome runs in a later round, never inside Cancel.
  bool Cancel(TimerId* id);
  // Whether `id` is a pending start of one of this factory's timers.
  bool IsPending(const TimerId* id) const;

 private:
  std::shared_ptr<Detail::ManualScheduler> scheduler_;
};

}  // namespace Quorin::Time::Testing
