// TimerSlab.h: the nodes of the timer service's starts, and their ids.
//
// Private to the timer service. Why a slab: a start must cost no allocation
// in steady state, a node's address must stay put while other threads race
// on it, and an id must be checked in constant time without a hash table and
// without reading memory that the id merely claims. The slab hands out nodes
// from a free list over chunks that never move and are never freed before the
// slab; an id (SlabId.h) is the node's index and generation, and Find checks
// the index against the published capacity before anything is read.
//
// Notes:
//   - Chunks double: chunk 0 holds indices [0, 1024), chunk c >= 1 holds
//     [2^(9+c), 2^(10+c)). The index alone gives the chunk and the offset.
//   - Memory follows use: a chunk is reserved raw, and its nodes are made
//     one by one, in index order, only when the acquiring thread finds no
//     free node. The pages of nodes never used are never touched, so a
//     pending start costs its node's size however the chunk sizes fall.
//     Capacity() counts the nodes made; Find rejects every index at or past
//     it.
//   - Threads: Acquire, Find and IdOf from any thread; Release from one
//     thread at a time per node (the worker, or a thread holding the
//     engine's mutex), after the node's completion has been moved out or run.
//   - Free nodes: each thread takes and gives nodes at a cache of its own
//     (SlabThreadCache.h, at most 2 * kBatch nodes, back to the slab at the
//     thread's exit), which trades whole chains with the shared free list: a
//     lock-free stack of chains whose head carries a tag against ABA. A node
//     in some thread's cache is free but out of other threads' reach. Making
//     a node takes a mutex.
//   - Ids: chosen at compile time from the width of std::uintptr_t.
//     Where it holds 64 bits (SlabId.h) an id is the node's index and
//     generation; Release moves the node to its next generation, so every id
//     of its earlier starts goes stale, and a node whose generation would
//     wrap is retired instead (never reused, at a cost of one node per 2^29
//     starts on it), so no id is ever handed out twice. Where it holds 32
//     bits (NarrowIds.h) an id is a draw from a counter of the process,
//     tied to no node: Acquire draws it and writes it into the node's state
//     word as the generation, Release frees it. A stale id names a later
//     start only after 2^29 - 1 further draws (at least 2^28 starts; see
//     NarrowIds.h), however often its node is reused.
//   - Exhaustion: Acquire throws std::length_error, taking nothing, when
//     2^(NarrowIds::kSlotBits - 1) ids are held where ids hold 32 bits, or
//     when the node index space (2^kMaxIndexBits nodes) is used up (memory
//     runs out long before where ids hold 64 bits). SetLimitForTesting
//     lowers these limits.
//   - Uniqueness across factories: the service keeps one slab for the
//     process (ServiceSlab()), so ids are unique among all its factories
//     without spending id bits on a factory number. The price: memory taken
//     by one factory's peak is kept for the process and reused by later
//     factories rather than returned, and all factories share one free list.
//
// Memory order of the atomics:
//   free_     PushChain's release compare-and-swap pairs with PopChain's
//             acquire loads; every change of it is a read-modify-write, so a
//             pop sees what was written before every earlier push (the
//             chains' startLink and cancelLink links). Grow's acquire load
//             only looks whether the list is empty.
//   made_     Grow's release store pairs with Capacity's acquire load: Find
//             sees the node made, and its chunk's pointer. Relaxed under
//             growMutex_ (Grow, its only writer, holds it) and in the
//             destructor.
//   chunks_   relaxed: a chunk's pointer is stored once, before any of its
//             indices is handed out, and an index reaches another thread only
//             through a release that follows it (made_ for Find, free_, the
//             request queues, Publish).
//   retired_  relaxed: a count for tests.
//   a node's word: Release's release stores, see TimerNode.h. Acquire's and
//             Grow's relaxed stores are on a node that stays Free, and is
//             named pending by no id, until Publish's release.
//   startLink, cancelLink of free nodes: relaxed, ordered by free_ or kept
//             in one thread's cache (SlabThreadCache.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <time/Timer.h>

#include "BitScan.h"
#include "NarrowIds.h"
#include "Prefetch.h"
#include "SlabId.h"
#include "Sync.h"
#include "TimerNode.h"

namespace Quorin::Time::Service::Detail {

// Whether the service's ids are NarrowIds' (see above). A test build may
// define QUORIN_TIME_SERVICE_NARROW_IDS to run them where pointers are wide.
#if defined(QUORIN_TIME_SERVICE_NARROW_IDS)
inline constexpr bool kNarrowIds = true;
#else
inline constexpr bool kNarrowIds = !SlabId::kWide;
#endif

class TimerSlab {
 public:
  static constexpr unsigned kFirstChunkBits = 10;
  // Indices stay below 2^31, so kNoNode and the timer wheel's tagged links
  // never collide with one. Where ids are narrow, nodes are at most the ids
  // held plus the threads' caches: 2^21 leaves room for 8,000 caches.
  static constexpr unsigned kMaxIndexBits = kNarrowIds ? 21 : 31;
  static constexpr unsigned kMaxChunks = kMaxIndexBits - kFirstChunkBits + 1;

  TimerSlab();
  TimerSlab(const TimerSlab&) = delete;
  TimerSlab& operator=(const TimerSlab&) = delete;
  // Destroys every node, and any completion still held.
  ~TimerSlab();

  // A free node: state Free, a generation of its own (with narrow ids, the
  // id's draw), its other fields as Release left them. Any thread. Throws
  // std::bad_alloc when a chunk cannot be allocated, std::length_error when
  // the ids or the index space are used up (see Exhaustion); nothing is
  // taken then.
  std::uint32_t Acquire();
  // Frees a node at its next generation (or retires it), and its id. `index`
  // came from Acquire and is not free.
  void Release(std::uint32_t index) noexcept;

  // The node of an index below Capacity() (the number of nodes made).
  TimerNode& At(std::uint32_t index) const noexcept {
    const unsigned chunk = ChunkOf(index);
    // Relaxed: see chunks_ above.
    return chunks_[chunk].load(std::memory_order_relaxed)[index - ChunkBase(chunk)];
  }
  std::uint32_t Capacity() const noexcept { return made_.load(std::memory_order_acquire); }

  // The id of the node's current generation. A starting thread takes it
  // after Publish and before pushing the start request: from then on the
  // worker may complete and release the node.
  TimerId* IdOf(std::uint32_t index) const noexcept {
    const std::uint32_t generation = At(index).Generation();
    if constexpr (kNarrowIds) {
      return ToId(NarrowIds::ValueOf(generation));
    } else {
      return ToId(static_cast<std::uintptr_t>(SlabId::Pack(index, generation)));
    }
  }

  // The node that `id` claims and the generation it claims for it, or a null
  // node. Reads nothing unless the claimed index is below the capacity; the
  // caller compares the generation (TimerNode::TryCancel, IsPendingFor).
  struct Claim {
    TimerNode* node;
    std::uint32_t generation;
    std::uint32_t index;  // the node's, when there is one
  };
  Claim Find(const TimerId* id) const noexcept;

  // Nodes retired because their generation would have wrapped.
  std::size_t Retired() const noexcept { return retired_.load(std::memory_order_relaxed); }

  // Lowers the limit that Acquire throws at (see Exhaustion): at most
  // `limit` ids held at once where ids are narrow, at most `limit` nodes made
  // where they are wide. 0 restores the default. For tests.
  void SetLimitForTesting(std::uint32_t limit) noexcept;
  // The narrow ids' counter (see NarrowIds::SetNextDrawForTesting); does
  // nothing where ids are wide. For tests.
  void SetNextDrawForTesting(std::uint32_t next) noexcept;

  // Sets the generation of a free node, so that tests reach the wrap.
  static void SetGenerationForTesting(TimerNode& node, std::uint32_t generation) noexcept;

  static TimerId* ToId(std::uintptr_t value) noexcept {
    return reinterpret_cast<TimerId*>(value);  // NOLINT(performance-no-int-to-ptr)
  }

  static constexpr unsigned ChunkOf(std::uint32_t index) noexcept;
  static constexpr std::uint32_t ChunkBase(unsigned chunk) noexcept {
    return chunk == 0 ? 0U : std::uint32_t{1} << (kFirstChunkBits + chunk - 1);
  }
  static constexpr std::uint32_t ChunkSize(unsigned chunk) noexcept {
    return chunk == 0 ? std::uint32_t{1} << kFirstChunkBits : ChunkBase(chunk);
  }

 private:
  friend class SlabThreadCache;

  // The free list's head: tag in the high half, index in the low half.
  static constexpr unsigned kTagShift = 32;
  static constexpr std::uint64_t Head(std::uint32_t tag, std::uint32_t index) noexcept {
    return std::uint64_t{tag} << kTagShift | index;
  }
  static constexpr std::uint32_t HeadIndex(std::uint64_t head) noexcept {
    return static_cast<std::uint32_t>(head);
  }
  static constexpr std::uint32_t HeadTag(std::uint64_t head) noexcept {
    return static_cast<std::uint32_t>(head >> kTagShift);
  }
  // The shared free list holds chains of free nodes, each linked through
  // startLink and ended by kNoNode; the first node of each links the next
  // chain through cancelLink.
  void PushChain(std::uint32_t first) noexcept;
  // A whole chain, or kNoNode.
  std::uint32_t PopChain() noexcept;
  // A free node, made if none is free; throws as Acquire.
  std::uint32_t TakeNode();
  // A free node from the calling thread's cache or the shared list, or kNoNode.
  std::uint32_t TakeFree() noexcept;
  // Makes the next node (reserving a chunk first when needed) unless another
  // thread refilled the free list meanwhile; returns it, or kNoNode.
  std::uint32_t Grow();
  // Gives a free node to the calling thread's cache or the shared list.
  void PutFree(std::uint32_t index) noexcept;

  // Where ids are wide: stands in for NarrowIds, so that both branches of
  // the slab's `if constexpr` compile; never called.
  // NOLINTBEGIN(readability-convert-member-functions-to-static)
  struct NoIds {
    void Reserve() noexcept {}
    void Unreserve() noexcept {}
    std::uint32_t Place(std::uint32_t /*index*/) noexcept { return 0; }
    void Free(std::uint32_t /*draw*/) noexcept {}
    bool Find(std::uintptr_t /*value*/, std::uint32_t& /*index*/,
              std::uint32_t& /*draw*/) const noexcept {
      return false;
    }
    void SetLimitForTesting(std::uint32_t /*limit*/) noexcept {}
    void SetNextDrawForTesting(std::uint32_t /*next*/) noexcept {}
  };
  // NOLINTEND(readability-convert-member-functions-to-static)

  const std::uint64_t serial_;  // names this slab to the thread caches
  // The memory order of these four: see the header's banner.
  Atomic<std::uint64_t> free_{Head(0, kNoNode)};
  Atomic<std::uint32_t> made_{0};  // nodes constructed, in index order
  Atomic<std::size_t> retired_{0};
  Mutex growMutex_;
  unsigned chunkCount_ = 0;     // chunks reserved; guarded by growMutex_
  std::uint32_t reserved_ = 0;  // indices they hold; guarded by growMutex_
  // Nodes that Grow may make; guarded by growMutex_.
  std::uint32_t nodeLimit_ = std::numeric_limits<std::uint32_t>::max();
  std::conditional_t<kNarrowIds, NarrowIds, NoIds> ids_;
  std::array<Atomic<TimerNode*>, kMaxChunks> chunks_{};
};

constexpr unsigned TimerSlab::ChunkOf(std::uint32_t index) noexcept {
  const unsigned width = BitWidth(index);
  return width <= kFirstChunkBits ? 0U : width - kFirstChunkBits;
}

// The view of the slab's nodes that the timer wheel takes (WheelHook).
struct SlabWheelHooks {
  const TimerSlab* slab;
  WheelHook& operator()(std::uint32_t index) const noexcept { return slab->At(index).wheel; }
  // Safe while another thread reuses the node. Acquire pairs with the release
  // stores of Publish and TimerSlab::Release; the releases of this wheel's
  // starts are made under the lock its reader holds, so an entry's own
  // generation reads back only while its start still holds the node.
  std::uint32_t Generation(std::uint32_t index) const noexcept {
    return StateWord::GenerationOf(slab->At(index).word.load(std::memory_order_acquire));
  }
  // The lines that the wheel's PopDue reads: the hook, then the state word
  // (a node of 88 bytes may put them in different lines).
  void Prefetch(std::uint32_t index) const noexcept {
    const TimerNode& node = slab->At(index);
    Service::Detail::Prefetch(&node.wheel);
    Service::Detail::Prefetch(&node.word);
  }
};

// The process's slab, shared by every ThreadTimerFactory. Never destroyed, so
// that timers and factories destroyed during exit still find it.
TimerSlab& ServiceSlab();

}  // namespace Quorin::Time::Service::Detail
