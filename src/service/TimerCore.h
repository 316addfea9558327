// TimerCore.h: what the timer service keeps per timer object.
//
// Private to the timer service. Why: a timer's destructor must find its own
// starts without a search, complete them in the contract's order, and know
// whether one of its callbacks runs elsewhere. So each timer links its
// pending starts (in start order) and its cancelled starts still waiting for
// their SecondOutcome (in Cancel order) through the nodes' ownerNext and
// ownerPrev links. The node's owner field holds the TimerCore's address.
//
// Threads: every field but the clock sort is guarded by the engine's mutex.
#pragma once

#include <cstdint>
#include <memory>

#include <time/Clock.h>

#include "TimerNode.h"

namespace Quorin::Time::Service::Detail {

// A doubly linked list of slab nodes through ownerNext and ownerPrev.
struct OwnerList {
  std::uint32_t head = kNoNode;
  std::uint32_t tail = kNoNode;
  bool Empty() const noexcept { return head == kNoNode; }
};

struct TimerCore {
  // Sorts `clock` (empty for duration timers) into its queue: the library's
  // SteadyClock is waited for on the standard steady clock, every instance of
  // its SystemClock shares one polled queue, any other clock has its own.
  explicit TimerCore(std::shared_ptr<IClock> clock);

  std::shared_ptr<IClock> clock;
  bool steady = true;              // waited for on the standard steady clock
  const void* queueKey = nullptr;  // the polled queue's key, if not steady
  OwnerList pending;               // in start order
  OwnerList cancelled;             // in Cancel order
  // Set while the destructor completes what is left: the worker leaves its
  // starts to the destroying thread.
  bool retiring = false;
  // The engine's list of its timers, for the factory's drain (O(1) to join
  // and to leave, so no timer's creation waits for a rehash).
  TimerCore* prevCore = nullptr;
  TimerCore* nextCore = nullptr;
};

// The timer whose start `node` holds. Owners are TimerCores, published as
// const void* for comparison only; relaxed, ordered by the node's word.
inline TimerCore* OwnerOf(const TimerNode& node) noexcept {
  return static_cast<TimerCore*>(const_cast<void*>(node.owner.load(std::memory_order_relaxed)));
}

// The key that every instance of the library's SystemClock shares.
const void* SystemClockQueueKey() noexcept;

}  // namespace Quorin::Time::Service::Detail
