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
