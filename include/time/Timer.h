// Timer.h: timer interfaces and the two-callback start adapters.
//
// The library defines timer interfaces but contains no timer. An application
// derives its timers from IDurationTimer (started with a relative Duration)
// or IDeadlineTimer (started with an absolute TimePoint) and implements
// StartWithReason, which receives one completion callback. Callers use the
// non-virtual Start, which takes two plain callbacks and routes the
// completion's FinishReason to them:
//
//   FirstOutcome (0)  -> onFirstOutcome, if it holds a target
//   SecondOutcome (1) -> onSecondOutcome, if it holds a target
//   any other value   -> neither
//
// Notes:
//   - The completion callback owns copies of both callbacks and refers to
//     nothing else: it stays valid after Start returns, after the caller's
//     callbacks are destroyed and after the timer object is gone.
//   - It keeps no record of having run: invoked twice with 0, it runs
//     onFirstOutcome twice. An empty callback is skipped; it never throws
//     std::bad_function_call. Exceptions from a callback pass through.
//   - The adapter takes no lock. Invoked from several threads at once, it runs
//     the stored callback concurrently with itself.
//
// The timer contract. Every timer that this project ships (the timer service
// and the test double) keeps it, and the conformance kit in
// <time/testing/TimerConformance.h> checks it for any timer:
//
//   1. Exactly once. Every start that StartWithReason accepts (returns an id
//      for) completes exactly once: FirstOutcome when its time is reached,
//      never before its deadline as its own clock reads it; SecondOutcome
//      when it is cancelled, its timer object is destroyed, or its factory is
//      destroyed.
//   2. Cancel(id) returns true exactly when the start's callback has not
//      begun, even if the start is already due or collected into the batch
//      now being delivered (a callback that cancels a sibling due in the same
//      batch wins). The SecondOutcome that follows never runs inside Cancel;
//      it is queued and delivered like an expiry, so Cancel under the
//      caller's own lock never re-enters the caller. IsPending(id) is true
//      from the moment the start is accepted until it is cancelled or its
//      callback begins.
//   3. Safe teardown. When a timer object's destructor returns, none of that
//      timer's callbacks is running or will ever run: its pending starts, and
//      SecondOutcomes queued by earlier Cancels, have completed on the
//      destroying thread before it returns, and a callback of that timer
//      running on another thread has returned. Destroying a timer from inside
//      one of its own callbacks does not wait for that callback. The same
//      holds for a factory's destructor and all its timers. The one hazard:
//      destroying a timer while holding a lock that its running callback
//      needs deadlocks.
//   4. Ids are never null for an accepted start, never equal to the id of
//      another pending start of any factory in the process, and never
//      dereferenced; null, foreign and stale ids give false.
//   5. Order. Each delivery round runs, one after the other, the
//      SecondOutcomes queued so far in the order of their Cancels, then the
//      starts found due, in the order they became due: the one furthest past
//      its due time first (each clock read once per round; every instance of
//      the library's own SteadyClock, and of its SystemClock, counts as one
//      clock), starts equally far past in start order. A start cancelled by
//      an earlier callback of the round is skipped; its SecondOutcome comes
//      in a later round. Rounds repeat until nothing is queued or due.
//   6. Callbacks may start, cancel and destroy timers (their own included)
//      and destroy the factory.
//   7. An empty completion callback is accepted and completes as usual, with
//      nothing to run.
#pragma once

#include <cstdint>
#include <functional>

#include <time/Clock.h>
#include <time/Export.h>

namespace Quorin::Time {

// Opaque handle of a started timer. Only TimerId* is used; the library never
// defines, dereferences, compares, stores or frees it. What it points to and
// how long it stays meaningful belong to the timer implementation.
struct TimerId;

// Root of every timer. Holds no data; moving an ITimer copies it.
//
// Contract for implementations of Cancel and IsPending: an id that this timer
// did not hand out, one whose start has completed, or null gives false, and
// such an id is never dereferenced (compare it by value, against ids the
// timer knows, before touching anything). An implementation should complete
// each start it accepts exactly once; the adapter does not guard against a
// second invocation. docs/plugging-in-timers.md shows a complete timer.
class QUORIN_TIME_API ITimer {
 public:
  // How a start finished, as told to its completion callback. The library
  // attaches no meaning beyond routing: 0 runs the first callback, 1 the
  // second, any other value neither.
  enum class FinishReason : std::int32_t { FirstOutcome = 0, SecondOutcome = 1 };

  // The single callback a timer implementation receives per start.
  using CompletionCallback = std::function<void(FinishReason)>;

  ITimer() noexcept;
  ITimer(const ITimer& other) noexcept;
  ITimer& operator=(const ITimer& other) noexcept;

  // Stops the start that returned `id` if it is still pending; says whether
  // it was. See the contract above for ids the timer does not know.
  virtual bool Cancel(TimerId* id) = 0;
  // Whether the start that returned `id` is still pending.
  virtual bool IsPending(const TimerId* id) const = 0;

  // Pure, with an empty body: ITimer is abstract through it too, and derived
  // classes need no destructor of their own.
  virtual ~ITimer() = 0;
};

// A timer started with a time relative to the moment of Start.
class QUORIN_TIME_API IDurationTimer : public virtual ITimer {
 public:
  IDurationTimer() noexcept;
  IDurationTimer(const IDurationTimer& other) noexcept;
  IDurationTimer(IDurationTimer&& other) noexcept;
  IDurationTimer& operator=(const IDurationTimer& other) noexcept;
  IDurationTimer& operator=(IDurationTimer&& other) noexcept;
  ~IDurationTimer() override;

  // Copies both callbacks into a completion callback and calls
  // StartWithReason(duration, completion) once, on this object. `duration` is
  // passed on as the same reference, unexamined (zero and negative included).
  // Returns StartWithReason's result unchanged, null included.
  //
  // Allocates for the completion callback. If a copy or an allocation fails,
  // the exception leaves Start, StartWithReason is not called and nothing
  // leaks. Exceptions from StartWithReason pass through unchanged.
  TimerId* Start(const Duration& duration, std::function<void()> onFirstOutcome,
                 std::function<void()> onSecondOutcome);

  // Supplied by the implementation. `duration` is valid only during the call;
  // keep a copy if it is needed later. The implementation owns `onComplete`
  // and invokes it, on a thread of its choosing, to report how the start
  // finished.
  virtual TimerId* StartWithReason(const Duration& duration,
                                   std::function<void(ITimer::FinishReason)> onComplete) = 0;
};

// A timer started with an absolute time on its clock's time line. Same
// contract as IDurationTimer, with a TimePoint in place of the Duration.
class QUORIN_TIME_API IDeadlineTimer : public virtual ITimer {
 public:
  IDeadlineTimer() noexcept;
  IDeadlineTimer(const IDeadlineTimer& other) noexcept;
  IDeadlineTimer(IDeadlineTimer&& other) noexcept;
  IDeadlineTimer& operator=(const IDeadlineTimer& other) noexcept;
  IDeadlineTimer& operator=(IDeadlineTimer&& other) noexcept;
  ~IDeadlineTimer() override;

  // As IDurationTimer::Start; a deadline in the past is passed on unchanged.
  TimerId* Start(const TimePoint& deadline, std::function<void()> onFirstOutcome,
                 std::function<void()> onSecondOutcome);

  // Supplied by the implementation; as IDurationTimer::StartWithReason.
  virtual TimerId* StartWithReason(const TimePoint& deadline,
                                   std::function<void(ITimer::FinishReason)> onComplete) = 0;
};

}  // namespace Quorin::Time
