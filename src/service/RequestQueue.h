// RequestQueue.h: the requests that other threads hand to the worker.
//
// Private to the timer service. Why: a start or a cancel on any thread must
// not wait for the worker or for other such calls, and must not allocate.
// Requests are the nodes themselves, linked through one of their own links,
// in an intrusive multi-producer, single-consumer FIFO (D. Vyukov's queue,
// with slab indices for links and a stub element of its own).
//
// Threads: Push from any thread, wait-free (one exchange and one store). Pop
// and Empty from one consumer thread at a time (the worker).
//
// Notes:
//   - FIFO in the order of the exchanges in Push: requests pushed by one
//     thread are popped in that thread's order.
//   - A producer stopped between its exchange and its store hides the
//     requests behind its own from Pop until it resumes; Empty still reports
//     them, so the worker does not go to sleep on them.
//   - A node may be pushed again once it has been popped (a slab node reused
//     for a later start).
//   - `Links` maps an index to the node's link of this queue
//     (Atomic<std::uint32_t>& operator()(std::uint32_t) const); indices
//     are below 2^31.
#pragma once

#include <cstdint>

#include "Sync.h"
#include "TimerNode.h"

namespace Quorin::Time::Service::Detail {

template <typename Links>
class RequestQueue {
 public:
  explicit RequestQueue(Links links) noexcept : links_(links) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Any thread. The node must not be in this queue already.
  void Push(std::uint32_t index) noexcept {
    Link(index).store(kNoNode, std::memory_order_relaxed);
    // seq_cst: ordered before the producer's read of the worker's wake time
    // (WorkerWake), against the worker's write of it before Empty.
    const std::uint32_t previous = tail_.exchange(index, std::memory_order_seq_cst);
    Link(previous).store(index, std::memory_order_release);
  }

  // Consumer. The oldest request whose push has completed, or kNoNode.
  std::uint32_t Pop() noexcept {
    std::uint32_t head = head_;
    std::uint32_t next = Link(head).load(std::memory_order_acquire);
    if (head == kStub) {
      if (next == kNoNode) return kNoNode;
      head_ = next;
      head = next;
      next = Link(next).load(std::memory_order_acquire);
    }
    if (next != kNoNode) {
      head_ = next;
      return head;
    }
    // `head` is the last element: it may go only with an element behind it.
    if (tail_.load(std::memory_order_acquire) != head) return kNoNode;
    Push(kStub);
    next = Link(head).load(std::memory_order_acquire);
    if (next == kNoNode) return kNoNode;
    head_ = next;
    return head;
  }

  // Consumer. True when no push has begun since the last request was
  // popped: a request whose push is under way counts as present.
  bool Empty() const noexcept {
    return head_ == kStub && tail_.load(std::memory_order_seq_cst) == kStub;
  }

 private:
  static constexpr std::uint32_t kStub = 0xFFFFFFFDU;

  Atomic<std::uint32_t>& Link(std::uint32_t index) const noexcept {
    return index == kStub ? stub_ : links_(index);
  }

  Links links_;
  mutable Atomic<std::uint32_t> stub_{kNoNode};
  Atomic<std::uint32_t> tail_{kStub};  // the newest element
  std::uint32_t head_ = kStub;         // consumer's: the oldest element
};

}  // namespace Quorin::Time::Service::Detail
