// SlabThreadCache.h: a thread's own stock of free nodes of a TimerSlab.
//
// Private to the timer service. Why: under churn one thread acquires nodes
// while another (the worker) releases them; if both took and gave single
// nodes at the slab's shared free list they would meet on its head at every
// start. Each thread instead takes and gives nodes at a cache of its own, and
// the cache meets the shared list once per batch of kBatch nodes.
//
// Notes:
//   - Two chains, linked through TimerNode::startLink like the shared list:
//     `current`, which Take and Put work on, and at most one batch set aside
//     (`spare`). A Put that finds `current` full keeps it as the spare and
//     publishes the old spare, a whole chain in one compare-and-swap; a
//     Take that finds `current` empty falls back on the spare, then on one
//     chain of the shared list. A thread so keeps at most 2 * kBatch free
//     nodes.
//   - One slab at a time: the cache serves the slab whose serial it holds.
//     Used with another, it first returns its nodes to the old slab if that
//     slab is still alive (a registry of live serials tells), then serves the
//     new one. Serials are never reused, so a slab made at the address of a
//     destroyed one is not mistaken for it.
//   - At thread exit the cache returns its nodes the same way, and from then
//     on the thread bypasses it (Bind fails): slab calls made by later
//     thread-exit code go straight to the shared list. The cache itself is
//     trivially destructible, so it stays readable through all of the
//     thread's exit.
//   - Threads: each cache is its thread's own; nothing here is read by
//     another thread. Nodes in a cache are free (Release has moved them to
//     their next generation), so no id finds them pending.
//   - Memory order: Take and Put read and write the links of the cached
//     chains relaxed. The chains are this thread's alone: one taken from the
//     shared list was seen through PopChain's acquire, and one given back is
//     published by PushChain's release (TimerSlab.h, free_).
#pragma once

#include <cstdint>

#include "Prefetch.h"
#include "TimerNode.h"
#include "TimerSlab.h"

namespace Quorin::Time::Service::Detail {

class SlabThreadCache {
 public:
  // Nodes per published chain; a thread keeps at most twice as many.
  static constexpr std::uint32_t kBatch = 64;

  // Where thread-local storage is emulated (MinGW) a thread's storage can be
  // gone before its destructors run, so no cache could be returned at the
  // thread's exit: there threads keep no cache, and every node goes to and
  // comes from the shared list.
#if defined(__MINGW32__)
  static constexpr bool kEnabled = false;
#else
  static constexpr bool kEnabled = true;
#endif

  // The calling thread's cache; null where threads keep none.
  static SlabThreadCache* Mine() noexcept {
    if constexpr (!kEnabled) return nullptr;
    thread_local SlabThreadCache cache;
    return &cache;
  }

  bool Serves(const TimerSlab& slab) const noexcept {
    return serial_ == slab.serial_;
  }
  // Returns the nodes of the slab served so far and serves `slab`. False
  // once the thread's exit has returned the cache: use the shared list.
  bool Bind(TimerSlab& slab) noexcept;

  // Serving `slab`: a free node, or kNoNode when neither the cache nor the
  // shared list holds one.
  std::uint32_t Take(TimerSlab& slab) noexcept {
    if (current_ == kNoNode && !Refill(slab)) return kNoNode;
    const std::uint32_t index = current_;
    current_ = slab.At(index).startLink.load(std::memory_order_relaxed);
    if (current_ == kNoNode) {
      count_ = 0;
    } else {
      --count_;
      // The next start's node, last written by whoever released it.
      PrefetchForWrite(&slab.At(current_), sizeof(TimerNode));
    }
    return index;
  }

  // Serving `slab`: keeps a node that Release has made free.
  void Put(TimerSlab& slab, std::uint32_t index) noexcept {
    if (count_ >= kBatch) SetAside(slab);
    slab.At(index).startLink.store(current_, std::memory_order_relaxed);
    current_ = index;
    ++count_;
  }

  // A new slab's serial (never 0, never reused), and the end of its life.
  static std::uint64_t Register();
  static void Unregister(std::uint64_t serial) noexcept;

 private:
  friend class ThreadExit;

  bool Refill(TimerSlab& slab) noexcept;
  void SetAside(TimerSlab& slab) noexcept;
  // Gives both chains back to the slab served, if it is alive, and serves
  // none.
  void Return() noexcept;

  std::uint64_t serial_ = 0;  // of the slab served; 0: none
  TimerSlab* slab_ = nullptr;
  std::uint32_t current_ = kNoNode;
  // No fewer than the nodes in `current_` (a chain from the shared list may
  // be short), and at most kBatch.
  std::uint32_t count_ = 0;
  std::uint32_t spare_ = kNoNode;  // a chain of at most kBatch nodes, or none
  bool exited_ = false;
};

}  // namespace Quorin::Time::Service::Detail
