// StartSequence.h: the engine's start order, a 64-bit count that every
// start takes once it is in its wheel.
//
// Private to the timer service. Why: equally late starts complete in the
// order they were made, across clocks and independent of their ids; and a
// polled clock's reading, taken without the engine's mutex, must tell which
// starts are older than it (PolledClocks).
//
// Threads: Take under the engine's mutex only; Next from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "Sync.h"

namespace Quorin::Time::Service::Detail {

class StartSequence {
 public:
  // Under the engine's mutex: the next start's sequence.
  std::uint64_t Take() noexcept {
    const std::uint64_t sequence = next_.load(std::memory_order_relaxed);
    // Release: a reader that sees it sees what the starting thread did
    // before the start (a clock it set, say).
    next_.store(sequence + 1, std::memory_order_release);
    return sequence;
  }
  // The sequence the next start takes. Acquire (without the mutex, around a
  // polled clock's reading) pairs with Take's release; under the mutex,
  // relaxed.
  std::uint64_t Next(std::memory_order order) const noexcept { return next_.load(order); }

 private:
  Atomic<std::uint64_t> next_{0};
};

}  // namespace Quorin::Time::Service::Detail
