// NodeLists.h: the intrusive lists of the service's engine: a timer's own
// starts (TimerCore's OwnerList) and the factory's queue of cancelled starts
// waiting for their SecondOutcome.
//
// Private to the timer service. Why: every list is threaded through the slab
// nodes themselves, so no start or cancel allocates and every link and
// unlink is O(1). Threads: all of it under the engine's mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TimerCore.h"
#include "TimerSlab.h"

namespace Quorin::Time::Service::Detail {

inline void AppendTo(OwnerList& list, std::uint32_t index, const TimerSlab& slab) noexcept {
  TimerNode& node = slab.At(index);
  node.ownerPrev = list.tail;
  node.ownerNext = kNoNode;
  if (list.tail != kNoNode) {
    slab.At(list.tail).ownerNext = index;
  } else {
    list.head = index;
  }
  list.tail = index;
}

inline void UnlinkFrom(OwnerList& list, std::uint32_t index, const TimerSlab& slab) noexcept {
  TimerNode& node = slab.At(index);
  if (node.ownerPrev != kNoNode) {
    slab.At(node.ownerPrev).ownerNext = node.ownerNext;
  } else {
    list.head = node.ownerNext;
  }
  if (node.ownerNext != kNoNode) {
    slab.At(node.ownerNext).ownerPrev = node.ownerPrev;
  } else {
    list.tail = node.ownerPrev;
  }
  node.ownerNext = kNoNode;
  node.ownerPrev = kNoNode;
}

// The cancelled starts of one factory in Cancel order, linked through
// cancelLink (relaxed: every access holds the engine's mutex, which orders
// them; the link is free for this use once the cancel request was popped). A start whose timer's
// destructor took its completion stays in the queue as a shell (owner null) until the worker or the
// drain pops it.
class CancelQueue {
 public:
  explicit CancelQueue(const TimerSlab& slab) noexcept : slab_(&slab) {}

  bool Empty() const noexcept { return head_ == kNoNode; }
  std::size_t Size() const noexcept { return size_; }

  void Push(std::uint32_t index) noexcept {
    slab_->At(index).cancelLink.store(kNoNode, std::memory_order_relaxed);
    if (tail_ != kNoNode) {
      slab_->At(tail_).cancelLink.store(index, std::memory_order_relaxed);
    } else {
      head_ = index;
    }
    tail_ = index;
    ++size_;
  }

  // The oldest cancelled start; the queue must not be empty.
  std::uint32_t Pop() noexcept {
    const std::uint32_t index = head_;
    head_ = slab_->At(index).cancelLink.load(std::memory_order_relaxed);
    if (head_ == kNoNode) tail_ = kNoNode;
    --size_;
    return index;
  }

 private:
  const TimerSlab* slab_;
  std::uint32_t head_ = kNoNode;
  std::uint32_t tail_ = kNoNode;
  std::size_t size_ = 0;
};

}  // namespace Quorin::Time::Service::Detail
