// NarrowIds.h: the ids of the timer service's starts where an id holds only
// 32 bits.
//
// Private to the timer service; TimerSlab uses it where std::uintptr_t holds
// fewer than 64 bits (SlabId.h says which), and tests use it on any target.
// Threads: Claim, Free and Find from any thread, lock-free except the first
// claim that reaches a chunk of the table (it allocates the chunk under a
// mutex). Owns its table; holds no node.
//
// Why not a node's index and generation, as where ids hold 64 bits: 31 bits
// (bit 0 tells the companions apart) do not hold both an index wide enough
// for a million pending starts and a generation wide enough that a node
// reused start after start does not come round to an id that a caller kept.
// A generation of g bits laps after 2^g starts on one node, and a hot node
// takes most starts. So the id is not tied to a node at all:
//
//   - Every start draws the next value of one counter of the process, modulo
//     2^29 and skipping 0: its draw. The id is the draw shifted left by one
//     (bits 1..29; bits 0, 30 and 31 are 0), and the draw is also the
//     generation that the node's state word (TimerNode.h, 29 bits) holds
//     while the start is the node's. A value is drawn again only after 2^29 - 1
//     further draws, whichever nodes the starts took.
//   - A table of 2^kSlotBits slots tells which node holds the start of a
//     draw: slot (draw mod 2^kSlotBits) holds the node's index while the start
//     holds the slot. A draw whose slot is still held by an earlier start
//     (pending that long) is passed over, and the next value drawn, so no two
//     starts that hold an id share a slot or a draw.
//   - Find reads the slot of the claimed draw (the table's bounds are fixed,
//     and a chunk not yet allocated holds no start) and gives that node with
//     the draw as its generation; the node's state word alone then decides:
//     it holds the draw and a pending state exactly while that start is
//     pending. A slot read before a later start took it only names a node
//     whose word holds another draw (or no pending state), so a stale or
//     random id finds nothing pending, and nothing that an id merely claims is
//     read before the bounds are checked.
//
// The bound: a stale id names a later start only once the counter has come
// round, 2^29 - 1 draws after the id's. Each start draws once, plus once for
// every slot found held; at most Limit() of the 2^kSlotBits slots are held at
// any time (half of them by default), so at most that many draws of every
// 2^kSlotBits are passed over: a stale id names no later start for at least
// 2^28 starts after it, and for nearly 2^29 while few starts are pending at
// once. (The test double's ids come round after 2^31 draws; the service's 29
// bits are what a node's 32-bit state word holds next to its state, so that
// the word alone decides a Cancel.)
//
// Notes:
//   - At most Limit() ids are held at once: 2^(kSlotBits - 1) = 524,288 by
//     default. Claim beyond that throws std::length_error and takes nothing;
//     so the passing over stays short (under two draws per start on average)
//     and always finds a free slot.
//   - Memory: the table is 4 bytes a slot, allocated in chunks of 2^12 slots
//     when the draws first reach them. Draws sweep the whole table, so after
//     2^kSlotBits starts it is all allocated (4 MiB by default), and kept for
//     the process.
//   - Costs over the 64-bit ids: one shared counter and one slot per start,
//     and one count of held ids, each a read-modify-write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Sync.h"

namespace Quorin::Time::Service::Detail {

class NarrowIds {
 public:
  // Bits of a draw: those of a node's generation.
  static constexpr unsigned kDrawBits = 29;
  static constexpr std::uint32_t kDrawMask = (std::uint32_t{1} << kDrawBits) - 1;
  static constexpr unsigned kSlotBits = 20;
  static constexpr unsigned kChunkBits = 12;

  // A table of 2^slotBits slots (1 .. kSlotBits), of which at most `limit`
  // are held at once (0, or more than half of them: half).
  explicit NarrowIds(unsigned slotBits = kSlotBits, std::uint32_t limit = 0)
      : slotBits_(slotBits < 1           ? 1
                  : slotBits > kSlotBits ? kSlotBits
                                         : slotBits),
        chunkBits_(slotBits_ < kChunkBits ? slotBits_ : kChunkBits),
        defaultLimit_(std::uint32_t{1} << (slotBits_ - 1)),
        limit_(limit == 0 || limit > defaultLimit_ ? defaultLimit_ : limit) {}
  NarrowIds(const NarrowIds&) = delete;
  NarrowIds& operator=(const NarrowIds&) = delete;
  ~NarrowIds() {
    for (Atomic<Atomic<std::uint32_t>*>& chunk : chunks_) {
      delete[] chunk.load(std::memory_order_relaxed);
    }
  }

  // Gives the start on node `index` an id: returns its draw, never 0. Any
  // thread. Throws std::length_error when Limit() ids are held, and
  // std::bad_alloc when a chunk of the table cannot be allocated; nothing is
  // taken then.
  std::uint32_t Claim(std::uint32_t index) {
    Reserve();
    try {
      return Place(index);
    } catch (...) {
      Unreserve();
      throw;
    }
  }

  // Claim in two steps, so that a caller takes nothing else beyond the
  // limit: Reserve counts one more id held, or throws std::length_error at
  // Limit(); Place draws the id (and may throw std::bad_alloc, the
  // reservation kept); Unreserve gives back a reservation not placed.
  void Reserve() {
    // Relaxed: a count only; held slots never outnumber it.
    if (held_.fetch_add(1, std::memory_order_relaxed) >= limit_.load(std::memory_order_relaxed)) {
      held_.fetch_sub(1, std::memory_order_relaxed);
      throw std::length_error("ThreadTimerFactory: too many pending starts");
    }
  }
  void Unreserve() noexcept { held_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint32_t Place(std::uint32_t index) {
    // Fewer slots are held than reserved, and fewer are reserved than there
    // are slots: the sweep finds a free one.
    for (;;) {
      // Relaxed: values only need to be distinct; the node's state word
      // orders what the start writes.
      const std::uint32_t draw = next_.fetch_add(1, std::memory_order_relaxed) & kDrawMask;
      if (draw == 0) continue;
      Atomic<std::uint32_t>& slot = SlotOf(draw, ChunkFor(draw));
      std::uint32_t expected = kFreeSlot;
      // Relaxed: the slot only points at the node; Find's caller reads the
      // node's state word with acquire, which pairs with the start's
      // Publish.
      if (slot.load(std::memory_order_relaxed) == kFreeSlot &&
          slot.compare_exchange_strong(expected, index, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
        return draw;
      }
    }
  }

  // Frees the id of `draw`, from Claim and not freed since, once its node's
  // state word no longer holds it pending. Any thread.
  void Free(std::uint32_t draw) noexcept {
    // Relaxed: the claim that allocated the chunk happens before the end of
    // the start (through the start's own requests and state word).
    Atomic<std::uint32_t>* const chunk = chunks_[ChunkOf(draw)].load(std::memory_order_relaxed);
    // Relaxed: a later claim of the slot writes only the slot.
    SlotOf(draw, chunk).store(kFreeSlot, std::memory_order_relaxed);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }

  static constexpr std::uintptr_t ValueOf(std::uint32_t draw) noexcept {
    return static_cast<std::uintptr_t>(std::uintptr_t{draw} << 1U);
  }

  // The node index and draw that `value` claims; false for a value that no
  // Claim gives (odd, 0, bits above the draw) or whose slot no start holds.
  // Reads only the table, within its bounds. Any thread.
  bool Find(std::uintptr_t value, std::uint32_t& index, std::uint32_t& draw) const noexcept {
    const std::uint64_t bits = value;
    if ((bits & 1U) != 0 || (bits >> (kDrawBits + 1)) != 0) return false;
    draw = static_cast<std::uint32_t>(bits >> 1U);
    if (draw == 0) return false;
    // Acquire: pairs with the release in ChunkFor, so the chunk's slots read
    // as made.
    const Atomic<std::uint32_t>* const chunk =
        chunks_[ChunkOf(draw)].load(std::memory_order_acquire);
    if (chunk == nullptr) return false;
    // Relaxed: see Claim; the node's word decides.
    index = SlotOf(draw, chunk).load(std::memory_order_relaxed);
    return index != kFreeSlot;
  }

  // Ids held now (a snapshot).
  std::uint32_t Held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::uint32_t Limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  // Lowers (or restores, with 0) the number of ids held at once; never above
  // half the slots. For tests.
  void SetLimitForTesting(std::uint32_t limit) noexcept {
    limit_.store(limit == 0 || limit > defaultLimit_ ? defaultLimit_ : limit,
                 std::memory_order_relaxed);
  }
  // Moves the counter, so that tests reach its wrap. For tests.
  void SetNextDrawForTesting(std::uint32_t next) noexcept {
    next_.store(next, std::memory_order_relaxed);
  }

 private:
  // The value of a slot that no start holds (never a node's index).
  static constexpr std::uint32_t kFreeSlot = 0xFFFFFFFFU;
  static constexpr std::size_t kMaxChunks = std::size_t{1} << (kSlotBits - kChunkBits);

  std::size_t ChunkOf(std::uint32_t draw) const noexcept {
    return (draw & ((std::uint32_t{1} << slotBits_) - 1)) >> chunkBits_;
  }
  template <typename Slot>
  Slot& SlotOf(std::uint32_t draw, Slot* chunk) const noexcept {
    return chunk[draw & ((std::uint32_t{1} << chunkBits_) - 1)];
  }
  // The chunk of `draw`'s slot, allocated on the first claim that reaches it.
  Atomic<std::uint32_t>* ChunkFor(std::uint32_t draw) {
    Atomic<Atomic<std::uint32_t>*>& pointer = chunks_[ChunkOf(draw)];
    // Acquire: pairs with the release below.
    Atomic<std::uint32_t>* chunk = pointer.load(std::memory_order_acquire);
    if (chunk != nullptr) return chunk;
    const std::lock_guard<Mutex> lock(growMutex_);
    chunk = pointer.load(std::memory_order_relaxed);
    if (chunk != nullptr) return chunk;
    const std::size_t size = std::size_t{1} << chunkBits_;
    // An array of run-time size, freed by the destructor.
    auto made =
        std::make_unique<Atomic<std::uint32_t>[]>(size);  // NOLINT(modernize-avoid-c-arrays)
    for (std::size_t i = 0; i < size; ++i) made[i].store(kFreeSlot, std::memory_order_relaxed);
    chunk = made.release();
    // Release: publishes the chunk's free slots to Find and to other claims.
    pointer.store(chunk, std::memory_order_release);
    return chunk;
  }

  const unsigned slotBits_;
  const unsigned chunkBits_;
  const std::uint32_t defaultLimit_;
  Atomic<std::uint32_t> limit_;
  Atomic<std::uint32_t> next_{1};
  Atomic<std::uint32_t> held_{0};
  Mutex growMutex_;
  // Chunks of 2^chunkBits_ slots, of which 2^(slotBits_ - chunkBits_) used.
  std::array<Atomic<Atomic<std::uint32_t>*>, kMaxChunks> chunks_{};
};

}  // namespace Quorin::Time::Service::Detail
