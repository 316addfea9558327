// TimerWheel.h: the queue of one clock's pending starts: a hierarchical timing
// wheel in front of an exact near-term heap.
//
// Private to the timer service. Why both: a binary heap of every pending
// start costs O(log n) per start and per cancel, and its cancels either
// search or leave garbage to be rebuilt away; a wheel alone rounds deadlines
// to its slots. Here far starts sit in O(1) slot lists, and only starts whose
// slot has come near move into a heap ordered by the exact key, so every start
// completes at its exact key (never early, no precision lost) in the
// contract's order: by key, then by start sequence.
//
// Model. Keys are signed 64-bit values on the queue's clock (nanoseconds for
// the steady clock, microseconds for a polled clock), compared as such. The
// horizon H divides the starts: keys below H are in the heap, the others in
// the wheel. Level l (0 .. levels-1) has 64 slots of 2^(slotShift + 6 l) keys;
// a start sits at the lowest level whose slot holds both its key and H's
// rotation. Advance(until) moves H forward, cascading slots down a level or
// moving level-0 slots into the heap, until every key at or below `until` is
// in the heap; PopDue takes the heap's due starts in order.
//
// The near-term part is a binary heap plus a sorted run: a start moved down
// whose key (and sequence) is not below the run's last goes to the end of the
// run in O(1), any other into the heap. Slot lists keep insertion order, so
// the usual loads (one timeout length; a burst of starts due at one instant)
// move down in order and never pay the heap's O(log m); PopDue takes the
// earlier of the run's first and the heap's top.
//
// Bounded work: Advance moves at most `budget` starts and PopDue examines at
// most `max` near-term entries per call; what is left is taken by the next call
// (a slot may be moved in several calls: its starts are held back from
// PopDue until the whole slot is in the heap). Nothing is ever rebuilt.
//
// Costs: Insert and Remove O(1) for a key at or past H; Insert O(log m) for a
// key below H, m being the heap's size; Remove of a start in the heap O(1)
// (its entry stays behind and is dropped when it reaches the front). Each
// start moves down at most `levels` times.
//
// Stale entries: an entry left behind names a node that may since have been
// released and reused, by this wheel or by another engine whose worker now
// writes its hook. So an entry carries the node's generation as it was pushed,
// and is live only while the node still has that generation (read from the
// node's atomic state word, before any hook field) and its hook still says
// "in the heap" with the entry's sequence. A node keeps its generation until
// it is released, and it is released only by the holder of the lock that
// guards this wheel, so no hook of another start is ever read.
//
// Requirements on the nodes: `Hooks` maps a node index to its WheelHook
// (WheelHook& operator()(std::uint32_t) const), to the node's generation
// (std::uint32_t Generation(std::uint32_t) const, safe while another thread
// reuses the node), and asks for a node's lines ahead of PopDue's reads
// (void Prefetch(std::uint32_t) const, a hint only). Before Insert the
// caller sets hook.due and a hook.sequence never used before in this wheel.
// Indices are below 2^31. The worker thread alone uses a wheel (or a thread
// holding the lock it holds).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "BitScan.h"
#include "TimerNode.h"

namespace Quorin::Time::Service::Detail {

template <typename Hooks>
class TimerWheel {
 public:
  static constexpr unsigned kSlotBits = 6;
  static constexpr unsigned kSlots = 1U << kSlotBits;
  static constexpr unsigned kMaxLevels = 11;

  // `slotShift` (0 .. 58): log2 of the keys per level-0 slot. `origin`: the
  // first horizon; keys below it go straight to the heap.
  TimerWheel(Hooks hooks, unsigned slotShift, std::int64_t origin = kMinKey)
      : hooks_(hooks),
        shift_(slotShift),
        levels_((kKeyBits - slotShift + kSlotBits - 1) / kSlotBits),
        horizon_(AlignDown(Unsigned(origin), slotShift)) {
    heads_.fill(kNoNode);
    tails_.fill(kNoNode);
    occupied_.fill(0);
  }

  static constexpr std::int64_t kMinKey = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kMaxKey = std::numeric_limits<std::int64_t>::max();

  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  unsigned Levels() const noexcept { return levels_; }

  // Adds a start whose hook holds its key and sequence. May allocate when the
  // heap grows past its largest size so far.
  void Insert(std::uint32_t index) {
    Place(index, hooks_(index));
    ++size_;
  }

  // Takes out a start that was inserted and not yet popped.
  void Remove(std::uint32_t index) noexcept {
    WheelHook& hook = hooks_(index);
    if (hook.prev != kInHeap) Unlink(hook);
    // A heap entry stays until it reaches the top; the cleared hook marks it.
    hook.next = kNoNode;
    hook.prev = kNoNode;
    --size_;
  }

  // Moves starts until every key at or below `until` is in the heap, or
  // `budget` starts have been moved. Returns how many were moved.
  std::size_t Advance(std::int64_t until, std::size_t budget) {
    const std::uint64_t limit = Unsigned(until);
    std::size_t moved = 0;
    while (moved < budget && !pastEnd_) {
      // A slot that H has entered at a level above 0 goes down first: its
      // starts may be the earliest of all.
      const unsigned entered = EnteredLevel();
      if (entered != 0) {
        moved += Cascade(entered, budget - moved);
        continue;
      }
      unsigned level = 0;
      std::uint64_t start = 0;
      if (!NextSlot(level, start)) {
        // Empty wheel: H may jump, so that later keys land near the bottom.
        horizon_ = std::max(horizon_, AlignDown(limit, shift_));
        break;
      }
      if (start > limit) {
        horizon_ = std::max(horizon_, std::min(start, AlignDown(limit, shift_)));
        break;
      }
      horizon_ = start;
      if (level == 0) moved += MoveToHeap(budget - moved);
    }
    return moved;
  }

  // Writes to `out` the starts due at `now` (key <= now) that Advance has
  // moved into the heap, in order, examining at most `max` heap entries.
  // Returns how many it wrote; their hooks are cleared.
  std::size_t PopDue(std::int64_t now, std::uint32_t* out, std::size_t max) {
    std::size_t written = 0;
    for (std::size_t examined = 0; examined < max; ++examined) {
      // The run's next starts are read soon, and their nodes lie anywhere.
      if (run_.size() > kRunAhead) hooks_.Prefetch(run_[kRunAhead].index);
      // So is the heap's next top, one of the top's two children: their
      // nodes are asked for while this entry is checked and taken.
      if (heap_.size() > 2) {
        hooks_.Prefetch(heap_[1].index);
        hooks_.Prefetch(heap_[2].index);
      }
      const Entry* const front = Front();
      if (front == nullptr) break;
      const Entry top = *front;
      const bool live = IsLive(top);
      if (live && (top.due > now || !Below(Unsigned(top.due)))) break;
      PopFront(front);
      if (!live) continue;
      WheelHook& hook = hooks_(top.index);
      hook.next = kNoNode;
      hook.prev = kNoNode;
      --size_;
      out[written++] = top.index;
    }
    return written;
  }

  // The earliest key that PopDue could return now, or kMaxKey. May be the
  // key of a removed start whose entry has not reached the top yet.
  std::int64_t NextDue() const noexcept {
    const Entry* const front = Front();
    if (front == nullptr || !Below(Unsigned(front->due))) return kMaxKey;
    return front->due;
  }

  // Whether PopDue at `now` has an entry to take (possibly one of a removed
  // start, which it drops).
  bool HasDue(std::int64_t now) const noexcept {
    const Entry* const front = Front();
    return front != nullptr && front->due <= now && Below(Unsigned(front->due));
  }

  // The key from which Advance has work: H while a slot above level 0 is
  // only partly moved down (every key outside the heap is at or past H),
  // else the first key of the earliest occupied slot (at most H while a
  // level-0 slot is partly in the heap), kMaxKey for an empty wheel. Advance
  // with `until` past it moves starts.
  std::int64_t NextAdvance() const noexcept {
    if (pastEnd_) return kMaxKey;
    if (EnteredLevel() != 0) return Signed(horizon_);
    unsigned level = 0;
    std::uint64_t start = 0;
    if (!NextSlot(level, start)) return kMaxKey;
    return Signed(start);
  }

 private:
  static constexpr unsigned kKeyBits = 64;
  // hook.prev of a start in the near-term part; of the first start of a
  // slot's list, kSlotTag | slot number, as is hook.next of its last.
  static constexpr std::uint32_t kInHeap = 0xFFFFFFFEU;
  static constexpr std::uint32_t kSlotTag = 0x80000000U;
  // How many entries of the run PopDue asks for ahead of the one it takes.
  static constexpr std::size_t kRunAhead = 8;

  struct Entry {
    std::int64_t due;
    std::uint64_t sequence;
    std::uint32_t index;
    std::uint32_t generation;  // the node's, when the entry was pushed
  };
  // Min-heap order: the earlier key first, then the earlier sequence.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  // Keys as unsigned values in the same order.
  static constexpr std::uint64_t kSignBit = std::uint64_t{1} << (kKeyBits - 1);
  static constexpr std::uint64_t Unsigned(std::int64_t key) noexcept {
    return static_cast<std::uint64_t>(key) ^ kSignBit;
  }
  static constexpr std::int64_t Signed(std::uint64_t key) noexcept {
    return static_cast<std::int64_t>(key ^ kSignBit);
  }
  static constexpr std::uint64_t ShiftRight(std::uint64_t value, unsigned bits) noexcept {
    return bits >= kKeyBits ? 0 : value >> bits;
  }
  static constexpr std::uint64_t AlignDown(std::uint64_t value, unsigned bits) noexcept {
    return bits >= kKeyBits ? 0 : value >> bits << bits;
  }
  // Whether a key is below H: in the heap's part of the key range.
  bool Below(std::uint64_t key) const noexcept { return pastEnd_ || key < horizon_; }
  unsigned LevelShift(unsigned level) const noexcept { return shift_ + kSlotBits * level; }
  unsigned SlotIndex(std::uint64_t key, unsigned level) const noexcept {
    return static_cast<unsigned>(ShiftRight(key, LevelShift(level)) & (kSlots - 1));
  }

  // The slot (level * kSlots + index) for a key at or past H.
  unsigned SlotFor(std::uint64_t key) const noexcept {
    const std::uint64_t differ = ShiftRight(key, shift_) ^ ShiftRight(horizon_, shift_);
    unsigned level = 0;
    if (differ != 0) {
      const auto high = static_cast<std::uint32_t>(differ >> 32U);
      const unsigned width =
          high != 0 ? 32 + BitWidth(high) : BitWidth(static_cast<std::uint32_t>(differ));
      level = (width - 1) / kSlotBits;
    }
    return level * kSlots + SlotIndex(key, level);
  }

  // Into the heap below H, else into the slot for the key relative to H.
  void Place(std::uint32_t index, WheelHook& hook) {
    const std::uint64_t key = Unsigned(hook.due);
    if (Below(key)) {
      PushHeap(index, hook);
    } else {
      Link(index, hook, SlotFor(key));
    }
  }

  // Appends to the slot's list, which keeps insertion order.
  void Link(std::uint32_t index, WheelHook& hook, unsigned slot) noexcept {
    const std::uint32_t last = tails_[slot];
    hook.next = kSlotTag | slot;
    if (last == kNoNode) {
      hook.prev = kSlotTag | slot;
      heads_[slot] = index;
      occupied_[slot / kSlots] |= std::uint64_t{1} << (slot % kSlots);
    } else {
      hook.prev = last;
      hooks_(last).next = index;
    }
    tails_[slot] = index;
  }

  void Unlink(const WheelHook& hook) noexcept {
    const bool first = (hook.prev & kSlotTag) != 0;
    const bool last = (hook.next & kSlotTag) != 0;
    if (first) {
      heads_[hook.prev & ~kSlotTag] = last ? kNoNode : hook.next;
    } else {
      hooks_(hook.prev).next = hook.next;
    }
    if (last) {
      const unsigned slot = hook.next & ~kSlotTag;
      tails_[slot] = first ? kNoNode : hook.prev;
      if (first) occupied_[slot / kSlots] &= ~(std::uint64_t{1} << (slot % kSlots));
    } else {
      hooks_(hook.next).prev = hook.prev;
    }
  }

  // Into the near-term part: the end of the run if the start is not before
  // its last entry, else the heap.
  void PushHeap(std::uint32_t index, WheelHook& hook) {
    const Entry entry{hook.due, hook.sequence, index, hooks_.Generation(index)};
    if (run_.empty() || !Later()(run_.back(), entry)) {
      run_.push_back(entry);
    } else {
      heap_.push_back(entry);
      std::push_heap(heap_.begin(), heap_.end(), Later());
    }
    hook.prev = kInHeap;
    hook.next = kNoNode;
  }

  // The earliest near-term entry (possibly of a removed start), or null.
  const Entry* Front() const noexcept {
    const Entry* const run = run_.empty() ? nullptr : &run_.front();
    if (heap_.empty()) return run;
    if (run == nullptr || Later()(*run, heap_.front())) return &heap_.front();
    return run;
  }

  // Drops the entry that Front returned.
  void PopFront(const Entry* front) noexcept {
    if (!heap_.empty() && front == &heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      heap_.pop_back();
      return;
    }
    run_.pop_front();
  }

  bool IsLive(const Entry& entry) const noexcept {
    // The generation first: the hook of a node that has been let go since
    // may be another start's, written by another thread.
    if (hooks_.Generation(entry.index) != entry.generation) return false;
    const WheelHook& hook = hooks_(entry.index);
    return hook.prev == kInHeap && hook.sequence == entry.sequence;
  }

  // The highest level above 0 whose slot at H's position holds starts, or 0.
  unsigned EnteredLevel() const noexcept {
    for (unsigned level = levels_ - 1; level > 0; --level) {
      if (heads_[level * kSlots + SlotIndex(horizon_, level)] != kNoNode) return level;
    }
    return 0;
  }

  // The earliest occupied slot at or past H's position: its level and the
  // first key it can hold.
  bool NextSlot(unsigned& level, std::uint64_t& start) const noexcept {
    for (level = 0; level < levels_; ++level) {
      const unsigned current = SlotIndex(horizon_, level);
      const std::uint64_t ahead = occupied_[level] & (~std::uint64_t{0} << current);
      if (ahead == 0) continue;
      const unsigned index = LowestSetBit(ahead);
      const unsigned shift = LevelShift(level);
      start = AlignDown(horizon_, shift + kSlotBits) | (std::uint64_t{index} << shift);
      return true;
    }
    return false;
  }

  // Unlinks up to `budget` starts of `slot` and hands each to `move`.
  template <typename Move>
  std::size_t TakeFrom(unsigned slot, std::size_t budget, Move move) {
    std::size_t moved = 0;
    while (moved < budget && heads_[slot] != kNoNode) {
      const std::uint32_t index = heads_[slot];
      WheelHook& hook = hooks_(index);
      Unlink(hook);
      move(index, hook);
      ++moved;
    }
    return moved;
  }

  // Moves up to `budget` starts of the slot at H's position on `level` down,
  // relative to H (which lies in that slot).
  std::size_t Cascade(unsigned level, std::size_t budget) {
    return TakeFrom(level * kSlots + SlotIndex(horizon_, level), budget,
                    [this](std::uint32_t index, WheelHook& hook) { Place(index, hook); });
  }

  // Moves up to `budget` starts of the level-0 slot at H into the heap; once
  // it is empty, H passes it.
  std::size_t MoveToHeap(std::size_t budget) {
    const unsigned slot = SlotIndex(horizon_, 0);
    const std::size_t moved = TakeFrom(
        slot, budget, [this](std::uint32_t index, WheelHook& hook) { PushHeap(index, hook); });
    if (heads_[slot] == kNoNode) {
      // Past the last slot of the key range, H stands for 2^64.
      const std::uint64_t next = horizon_ + (std::uint64_t{1} << shift_);
      if (next < horizon_) {
        pastEnd_ = true;
      } else {
        horizon_ = next;
      }
    }
    return moved;
  }

  Hooks hooks_;
  const unsigned shift_;
  const unsigned levels_;
  std::uint64_t horizon_;  // level-0 aligned
  bool pastEnd_ = false;   // H is 2^64: every start is in the heap
  std::size_t size_ = 0;
  std::array<std::uint32_t, kMaxLevels * kSlots> heads_{};
  std::array<std::uint32_t, kMaxLevels * kSlots> tails_{};
  std::array<std::uint64_t, kMaxLevels> occupied_{};
  std::vector<Entry> heap_;
  // Sorted. A deque: growing never moves what it holds, so no call copies
  // the whole run.
  std::deque<Entry> run_;
};

}  // namespace Quorin::Time::Service::Detail
