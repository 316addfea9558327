// TimerNode.h: the record of one start in the timer service, and the state
// that decides whether Cancel or expiry wins it.
//
// Private to the timer service. Nodes live in a TimerSlab at addresses that
// never change and are reused start after start, so a start costs no
// allocation of the service's own. Everything a pending start needs is here,
// its completion callback included:
//
//   completion      the start's callback (std::function: 32 bytes with
//                   libstdc++ on 64-bit targets)
//   wheel           due key, start sequence and queue links (worker only)
//   owner           the timer that accepted the start, compared by address
//   word            generation and state, the one field several threads race on
//   startLink       link of the start request; while free, of the slab's
//                   chain of free nodes
//   cancelLink      link of the cancel request; while free, on a chain's
//                   first node, of the slab's list of chains
//   ownerNext/Prev  the owning timer's list of its pending starts
//   intake          which of its requests the worker has taken in
//
// States, and every move between them with the thread (or lock) that makes
// it. "The lock" is the mutex of the engine whose start the node holds; a
// node's start belongs to one engine from Publish to Release.
//
//   Free --Publish (starting thread; under the lock on the locked path)--> Queued
//   Queued --TryPlace (the lock's holder: the intake, or a locked start)--> Placed
//   Queued or Placed --Claim for Cancelled (TryCancel; any thread, no lock)--> Cancelled
//   Placed --Claim for Completing (the lock's holder: the worker's expiry,
//       the factory's drain, a timer's Retire)--> Completing
//   Completing or Cancelled --TimerSlab::Release (the lock's holder, once the
//       node has left every list and its completion has been moved out)--> Free,
//       next generation
//   Free --TimerSlab::Release (the acquiring thread, on a node it never
//       published: a start that completes at once or failed)--> Free, next
//       generation
//   (made) --TimerSlab::Grow (under the slab's grow mutex)--> Free, generation 1
//   Free --TimerSlab::SetGenerationForTesting (tests, on a free node)--> Free
//
// A Release whose next generation would repeat an id may retire the node
// instead (TimerSlab.h): it stays Free and is never handed out again.
//
// Claim is the one way out of a pending state (Queued, Placed): every
// completion (expiry, the drain, a timer's retirement, a cancellation) first
// wins the word with a compare-and-swap, and only the winner unlinks the node
// and lets it go. So Cancel and expiry, the drain and Retire each win a start
// exactly once, and Cancel is true exactly when no callback has begun.
//
// Requests: every start pushes one start request (startLink); every Cancel
// that wins pushes one cancel request (cancelLink), which keeps the
// SecondOutcomes in the order of the Cancels even for a start that the worker
// has not placed yet. The lock's holder releases a node once it has consumed
// every request of it: after the callback of a start it claimed; after the
// cancel request of a placed start; after both requests of a start cancelled
// before it was placed, in whichever order they arrive (while a node is out of
// its queue the worker may mark in wheel.next which one it has seen).
//
// Memory order of the atomics:
//   word    Publish's and Release's release stores and Claim's acq_rel
//           exchange pair with the acquire loads of TryCancel, IsPendingFor,
//           Claim and the wheel's liveness check: whoever sees a generation
//           and state sees the fields written before it.
//   owner   written while the node is free, before Publish: ordered by word.
//           Cleared (a shell) under the mutex once claimed Cancelled; read
//           there under the mutex (OwnerOf), or before a claim by TryCancel.
//   startLink, cancelLink  see RequestQueue.h and TimerSlab.cpp (the free
//           list), where their release stores and acquire loads pair.
// Links are slab indices (32 bits on every target); kNoNode is none.
#pragma once

#include <cstdint>

#include <time/Timer.h>

#include "Sync.h"

namespace Quorin::Time::Service::Detail {

constexpr std::uint32_t kNoNode = 0xFFFFFFFFU;

// A start's place in its timer queue. Owned by the worker.
struct WheelHook {
  std::int64_t due = 0;        // key on the queue's clock (its units)
  std::uint64_t sequence = 0;  // start order; unique within one queue
  std::uint32_t next = kNoNode;
  std::uint32_t prev = kNoNode;
};

enum class StartState : std::uint32_t {
  Free = 0,
  Queued = 1,
  Placed = 2,
  Completing = 3,  // claimed by expiry, the drain or Retire
  Cancelled = 4
};

// word = generation << 3 | state.
struct StateWord {
  static constexpr unsigned kStateBits = 3;
  static constexpr std::uint32_t Pack(std::uint32_t generation, StartState state) noexcept {
    return generation << kStateBits | static_cast<std::uint32_t>(state);
  }
  static constexpr std::uint32_t GenerationOf(std::uint32_t word) noexcept {
    return word >> kStateBits;
  }
  static constexpr StartState StateOf(std::uint32_t word) noexcept {
    return static_cast<StartState>(word & ((1U << kStateBits) - 1));
  }
  static constexpr bool IsPending(std::uint32_t word) noexcept {
    return StateOf(word) == StartState::Queued || StateOf(word) == StartState::Placed;
  }
};

struct TimerNode {
  ITimer::CompletionCallback completion;
  WheelHook wheel;
  Atomic<const void*> owner{nullptr};
  Atomic<std::uint32_t> word{0};
  Atomic<std::uint32_t> startLink{kNoNode};
  Atomic<std::uint32_t> cancelLink{kNoNode};
  std::uint32_t ownerNext = kNoNode;
  std::uint32_t ownerPrev = kNoNode;
  // Which of its requests the engine has taken in (the engine's own marks):
  // written by the starting thread before the start request is pushed, and
  // after that by the worker only.
  std::uint8_t intake = 0;

  // Starting thread, on a node fresh from TimerSlab::Acquire whose other
  // fields it has filled: makes the start pending for `owner`.
  void Publish(const void* startOwner) noexcept {
    owner.store(startOwner, std::memory_order_relaxed);
    const std::uint32_t generation = StateWord::GenerationOf(word.load(std::memory_order_relaxed));
    word.store(StateWord::Pack(generation, StartState::Queued), std::memory_order_release);
  }

  // The one way out of a pending state. Wins the start of `generation` for
  // `claimed`: Cancelled (a Cancel, from Queued or Placed, any thread) or
  // Completing (expiry, the drain or Retire, from Placed, the lock's holder).
  // False when another claim won first or the node holds a later start. The
  // winner alone may unlink the node and let it go.
  bool Claim(std::uint32_t generation, StartState claimed) noexcept {
    // Acquire pairs with Publish's and Release's release stores.
    std::uint32_t seen = word.load(std::memory_order_acquire);
    for (;;) {
      if (StateWord::GenerationOf(seen) != generation) return false;
      const StartState state = StateWord::StateOf(seen);
      if (state != StartState::Placed &&
          (state != StartState::Queued || claimed != StartState::Cancelled)) {
        return false;
      }
      // acq_rel: the winner sees the node as the last claim or move left it,
      // and the lock's holder that sees the result sees the claimant's writes.
      if (word.compare_exchange_weak(seen, StateWord::Pack(generation, claimed),
                                     std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
  }

  // Any thread: cancels the start of `generation` accepted by `expectedOwner`
  // if its callback has not begun. True exactly when this call cancelled it.
  bool TryCancel(std::uint32_t generation, const void* expectedOwner) noexcept {
    // Acquire pairs with Publish's release store, which follows the owner's.
    const std::uint32_t seen = word.load(std::memory_order_acquire);
    if (StateWord::GenerationOf(seen) != generation || !StateWord::IsPending(seen)) return false;
    // Written before the word took this generation; a successful claim below
    // proves the word, and so the owner, did not change meanwhile.
    if (owner.load(std::memory_order_relaxed) != expectedOwner) return false;
    return Claim(generation, StartState::Cancelled);
  }

  // Any thread: whether the start of `generation` accepted by `expectedOwner`
  // is pending.
  bool IsPendingFor(std::uint32_t generation, const void* expectedOwner) const noexcept {
    const std::uint32_t seen = word.load(std::memory_order_acquire);
    if (StateWord::GenerationOf(seen) != generation || !StateWord::IsPending(seen)) return false;
    // Acquire keeps the second read of the word after the owner's: the owner
    // read belongs to this generation if the word still has it.
    const void* const seenOwner = owner.load(std::memory_order_acquire);
    const std::uint32_t again = word.load(std::memory_order_relaxed);
    return StateWord::GenerationOf(again) == generation && seenOwner == expectedOwner;
  }

  // Worker, on the start request: Queued -> Placed. False if cancelled first.
  bool TryPlace() noexcept { return Move(StartState::Queued, StartState::Placed); }

  // The lock's holder, on a placed start it is about to complete (expiry
  // right before the callback with FirstOutcome, the drain or Retire with
  // SecondOutcome): Placed -> Completing. False if a Cancel won.
  bool ClaimCompletion() noexcept { return Claim(Generation(), StartState::Completing); }

  StartState State() const noexcept {
    return StateWord::StateOf(word.load(std::memory_order_acquire));
  }
  // Relaxed: the node's own thread (the starting thread before publishing,
  // the lock's holder after) reads back what it or the lock ordered.
  std::uint32_t Generation() const noexcept {
    return StateWord::GenerationOf(word.load(std::memory_order_relaxed));
  }

 private:
  bool Move(StartState from, StartState next) noexcept {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    const std::uint32_t generation = StateWord::GenerationOf(seen);
    seen = StateWord::Pack(generation, from);
    return word.compare_exchange_strong(seen, StateWord::Pack(generation, next),
                                        std::memory_order_acq_rel, std::memory_order_acquire);
  }
};

}  // namespace Quorin::Time::Service::Detail
