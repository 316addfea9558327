// StartRemoval.h: takes a start out of the engine's wheels, its timer's lists
// and the factory's cancel queue, with its completion, so that the caller
// can run it: a due start's FirstOutcome, a cancelled or torn-down start's
// SecondOutcome.
//
// Private to the timer service. Why: the delivery round and teardown both
// take starts out (the round its due and cancelled starts, a timer's
// destructor and the drain what is left), and each must leave the node, its
// lists and the cancel queue as the intake expects them (RequestIntake.h):
// a cancelled node still named by a queued request is not freed but left for
// that request's intake, and one still in the cancel queue stays there as a
// shell (owner null) for whoever pops it.
//
// Threads: everything under the engine's mutex.
#pragma once

#include <cstdint>

#include <time/Timer.h>

#include "NodeLists.h"
#include "PolledClocks.h"
#include "TimerCore.h"
#include "TimerSlab.h"

namespace Quorin::Time::Service::Detail {

class StartRemoval {
 public:
  using Completion = ITimer::CompletionCallback;

  // The engine's parts that starts are taken out of. References only; the
  // engine owns them and outlives this.
  struct Parts {
    TimerSlab& slab;
    ClockWheel& steady;
    PolledClocks& polled;
    CancelQueue& cancelled;
  };

  explicit StartRemoval(const Parts& parts) noexcept : parts_(parts) {}

  // Whether node `index` is still the start (generation, sequence) found
  // earlier and pending.
  bool IsLiveStart(std::uint32_t index, std::uint32_t generation,
                   std::uint64_t sequence) const noexcept;
  // Claims a placed start for its SecondOutcome, takes its completion and
  // lets its node go; the caller runs it. False, taking nothing, if a Cancel
  // won the start first.
  bool TakePending(TimerCore& owner, std::uint32_t index, Completion& completion) noexcept;
  // Takes a cancelled start off its timer's cancelled list, with its
  // completion.
  Completion TakeCancelled(TimerCore& owner, std::uint32_t index) noexcept;
  // The drain's: takes the oldest cancellation off the factory's queue and
  // returns its owner and completion, or null for a shell (its timer's
  // destructor took it). The queue must not be empty.
  TimerCore* PopCancelled(Completion& completion) noexcept;
  // A round's: as PopCancelled, but leaves a start whose timer is being
  // destroyed to that destructor (null, nothing taken).
  TimerCore* PopCancelledForRound(Completion& completion) noexcept;

 private:
  // Takes the oldest cancellation off the queue: its owner, or null for a
  // shell, which it lets go.
  TimerCore* PopCancelledNode(std::uint32_t& index) noexcept;
  // A cancelled node whose completion is taken and which left the cancel
  // queue: free, or (its start request still queued) left for the intake.
  void ReleaseCancelled(std::uint32_t index) noexcept;

  Parts parts_;
};

}  // namespace Quorin::Time::Service::Detail
