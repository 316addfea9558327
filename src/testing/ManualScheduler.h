// ManualScheduler.h: the state a ManualTimerFactory shares with its timers.
//
// Private to the test-double library. Holds the factory's two clocks and every
// pending start of its timers. The factory, its timers, and the clocks and
// chronometers it hands out share ownership of it, so a timer or clock may
// outlive the factory.
//
// Locking: one mutex guards the pending starts. No callback runs, no clock is
// read and no start is destroyed while it is held, so callbacks and clocks may
// call back into the scheduler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/testing/ManualClock.h>

namespace Quorin::Time::Testing::Detail {

class ManualScheduler {
 public:
  ManualScheduler(TimePoint steadyStart, TimePoint systemStart) noexcept;
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;
  ~ManualScheduler();

  ManualSteadyClock& Steady() noexcept { return steady_; }
  ManualSystemClock& System() noexcept { return system_; }

  // Registers a start of timer `owner`, due when `clock` reads `due` or
  // later, and returns its fresh id. Once closed, completes it at once with
  // SecondOutcome on this thread instead.
  TimerId* Add(const void* owner, std::shared_ptr<IClock> clock, TimePoint due,
               ITimer::CompletionCallback completion);

  // ManualTimerFactory::Advance.
  std::size_t Advance(Duration step);

  // Completes the pending start `id` with SecondOutcome and returns true;
  // false if it is not pending or (for a non-null `owner`) belongs to
  // another timer.
  bool Cancel(const void* owner, const TimerId* id);
  // Whether `id` is pending (and, for a non-null `owner`, belongs to it).
  bool IsPending(const void* owner, const TimerId* id) const;
  std::size_t PendingCount() const;

  // Completes every pending start of `owner` with SecondOutcome, in start
  // order. Used by a timer's destructor.
  void CompleteAllOf(const void* owner) noexcept;
  // Completes every pending start with SecondOutcome, in start order, and
  // makes every later Add complete at once. Used by the factory's destructor.
  void Close() noexcept;

 private:
  struct Start {
    const void* owner;
    std::shared_ptr<IClock> clock;
    TimePoint due;
    ITimer::CompletionCallback completion;
  };
  // Ids are keys of this map, counted up from 1 and cast to TimerId*: never
  // reused, and never dereferenced.
  using Key = std::uintptr_t;
  using Starts = std::map<Key, Start>;

  // Removes the start that is furthest past its due time (the earliest
  // started among equals) and returns it; an empty node if none is due.
  Starts::node_type TakeNextDue();
  // Runs the start's completion callback, if it has one, with `reason`.
  static void Complete(Start& start, ITimer::FinishReason reason);
  // Completes each of `starts` with SecondOutcome, in start order.
  static void CancelAll(Starts& starts) noexcept;

  ManualSteadyClock steady_;
  ManualSystemClock system_;

  mutable std::mutex mutex_;
  Starts pending_;
  Key nextKey_ = 1;
  bool closed_ = false;
};

}  // namespace Quorin::Time::Testing::Detail
