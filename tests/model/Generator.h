// Generator.h: seeded random sequences of timer operations.
//
// The same seed gives the same sequence on every platform (the generator
// uses its own 64-bit mixing, not the standard distributions, whose results
// differ between standard libraries). Times are multiples of 100 us more
// often than not, and clock moves often land exactly on a start's due time,
// so that ties in due time and lateness are common.
//
// For a factory on real time (the service's worker), the generator only
// makes orders that real time cannot reorder:
//   - no Advance, which moves both clocks at once (the worker might read one
//     clock before the move and the other after it); each operation moves
//     one clock, and the worker delivers what became due before the next one;
//   - durations count on the real steady clock, so they are either due at
//     once (zero, negative, Duration::min()) or far beyond any test's length
//     (about 11 days, Duration::max()); a duration due a little later would
//     race with the next operation;
//   - a duration started from a callback is always far: one due at once
//     would share a round with starts that the same round's callbacks made
//     due on the manual clocks, and its lateness, which orders it among
//     them, grows with real time.
#pragma once

#include <cstdint>

#include "Sequence.h"

namespace Quorin::Time::ModelTest {

struct GeneratorOptions {
  bool realTime = false;  // see above
  int length = 40;        // operations, before normalization
  // Parts that can be left out, to look past a departure already known.
  bool neighbour = true;         // ids of other factories, and their starts made meanwhile
  bool emptyCompletions = true;  // StartWithReason(time, {})
  bool callbackActions = true;   // a first callback that cancels, starts or destroys
  bool teardown = true;          // destroying timers and the factory mid-sequence
  bool racingTeardown = true;    // the factory destroyed while another thread cancels
  bool doubleCalls = false;      // the test double's own Cancel, IsPending and PendingCount
};

Sequence Generate(std::uint64_t seed, const GeneratorOptions& options);

}  // namespace Quorin::Time::ModelTest
