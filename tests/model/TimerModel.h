// TimerModel.h: a small reference model of the timer contract in <time/Timer.h>.
//
// The model keeps what the contract talks about and nothing else: each start's
// timer, clock (the factory's steady or system clock, or one of the test's
// own), due time, start order and state (pending, cancelled with its
// SecondOutcome queued, or completed), the queue of SecondOutcomes in Cancel
// order, the clocks' readings, and which timers and whether the factory
// still exist. From a sequence it predicts each operation's result and the
// callbacks that run because of it:
//
//   - Cancel(id) is true exactly for a pending start of that timer; its
//     SecondOutcome is queued, never run inside Cancel. IsPending(id) is true
//     from Start until the start is cancelled or its callback begins.
//   - A delivery runs rounds until one finds nothing: each round runs the
//     queued SecondOutcomes in Cancel order, then the starts found due (each
//     clock read once per round), the furthest past its due time first, equal
//     ones in start order. A start cancelled by an earlier callback of the
//     round is skipped; its SecondOutcome comes in a later round.
//   - Destroying a timer completes its pending and cancelled starts with
//     SecondOutcome on the destroying thread before it returns (within the
//     callback, when a callback destroys it); destroying the factory does so
//     for all of them. The order among one teardown's completions is left
//     open. A Start on a timer that outlived its factory completes at once
//     with SecondOutcome, on the caller's thread (as both factories
//     document).
//   - A first callback may cancel a start, make one (it is due, at the
//     earliest, in the next round) or destroy a timer; operations on a timer
//     that a callback destroyed give kNoSuchTimer.
//
// Two options describe the factory being compared: the test double delivers
// only on Advance and Deliver, on the caller's thread, and counts durations
// on its steady clock; the service delivers on its worker after every
// operation, and counts durations on real time, so the model treats a
// duration that is not positive as due at once and any other as never due
// (the generator gives the service no other durations).
#pragma once

#include <time/Timer.h>

#include "Sequence.h"
#include "Trace.h"

namespace Quorin::Time::ModelTest {

struct ModelOptions {
  // Completions are delivered after every operation, on another thread.
  bool worker = false;
  // Durations count on real time rather than on the factory's steady clock.
  bool realTimeDurations = false;
  // Advance and Deliver return how many completions their rounds ran (those
  // of a teardown within a callback not counted: the timer's destructor ran
  // them).
  bool countsDeliveries = false;
};

// The trace that `sequence` (normalized) must produce: one Step per
// operation and a last one for the teardown at the end.
Trace Predict(const Sequence& sequence, const ModelOptions& options);

}  // namespace Quorin::Time::ModelTest
