// RequestQueue.h: the requests that other threads hand to the worker.
//
// Private to the timer service. Why: a start or a cancel on any thread must
// not wait for the worker or for other such calls while the worker keeps up,
// must not allocate, and must not let requests pile up without bound when
// they come faster than the worker takes them in. A request is a node's slab
// index in a bounded ring of places, a multi-producer, single-consumer FIFO
// (D. Vyukov's bounded queue): a producer takes a ticket with one
// fetch-and-add, and the ticket's place holds the request once the consumer
// has popped the one a lap before.
//
// Threads: Claim, HasRoom, Fill, Push, Size, MarkedFull and MarkFull from any
// thread (Claim and Fill wait-free). Pop, Empty and ClearFull from one
// consumer thread at a time (whoever holds the engine's mutex).
//
// Notes:
//   - FIFO in ticket order: requests pushed by one thread are popped in that
//     thread's order.
//   - Bounded: at most Capacity() requests are in the ring. A producer whose
//     ticket finds its place still full (HasRoom false) is over the bound; it
//     must not fill the place until HasRoom turns true, which takes the
//     consumer's pops (the engine has such a caller wait for the worker's
//     intake or take requests in itself: RequestIntake::MakeRoom). It marks
//     the ring full, so that later producers wait before they take a ticket
//     (a waiting ticket would hold up the consumer at its place).
//     Tickets taken and not yet popped number at most Capacity() plus the
//     producers between Claim and Fill.
//   - A producer stopped between its Claim and its Fill hides the requests
//     behind its own from Pop until it resumes; Empty still reports them, so
//     the worker does not go to sleep on them.
//   - The ring is allocated once, by the constructor (8 bytes a place), and
//     reused lap after lap: a drained backlog leaves no memory behind.
//   - A node may be pushed again once it has been popped (a slab node reused
//     for a later start). Indices are below 2^31.
//   - Tickets and lap marks wrap modulo 2^32; the capacity, a power of two,
//     divides 2^32, so a ticket's place is the same on every lap.
//
// Memory order of the atomics:
//   lap     Fill's release store pairs with Pop's acquire load: the consumer
//           sees the request and everything its producer wrote before. Pop's
//           release store pairs with HasRoom's acquire load: the consumer's
//           read of the old request comes before Fill overwrites it.
//   index   relaxed: written before lap's release store, read after its
//           acquire load.
//   tail_   seq_cst in Claim and Empty, against WorkerWake's seq_cst announce
//           and read of the wake time: the worker sees the request, or its
//           producer sees the worker asleep (WorkerWake.h). Size's acquire
//           load keeps its read of popped_ after it.
//   popped_ relaxed: a count for Size, which orders nothing.
// The constructor's relaxed stores come before the queue is shared: the
// threads that use it are started, or handed the engine, after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Sync.h"
#include "TimerNode.h"

namespace Quorin::Time::Service::Detail {

class RequestQueue {
 public:
  // `capacity` is rounded up to a power of two, at least 2, at most 2^30.
  explicit RequestQueue(std::uint32_t capacity)
      : mask_(RoundUp(capacity) - 1), places_(std::size_t{mask_} + 1) {
    for (std::uint32_t i = 0; i <= mask_; ++i) places_[i].lap.store(i, std::memory_order_relaxed);
  }
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  std::uint32_t Capacity() const noexcept { return mask_ + 1; }

  // Any thread: the next ticket. From here on the request counts as present
  // (Empty is false) until it has been filled and popped.
  std::uint32_t Claim() noexcept {
    // seq_cst: ordered before the producer's read of the worker's wake time
    // (WorkerWake), against the worker's write of it before Empty.
    return tail_.fetch_add(1, std::memory_order_seq_cst);
  }

  // Any thread: whether the place of `ticket` is free, its request of the
  // lap before popped.
  bool HasRoom(std::uint32_t ticket) const noexcept {
    // Acquire: pairs with Pop's release of the place, so the consumer's read
    // of the old request comes before Fill overwrites it.
    return PlaceOf(ticket).lap.load(std::memory_order_acquire) == ticket;
  }

  // Any thread, holding `ticket` from Claim, once HasRoom(ticket): the
  // request. Everything the producer wrote before is seen by the consumer
  // that pops it.
  void Fill(std::uint32_t ticket, std::uint32_t index) noexcept {
    Place& place = PlaceOf(ticket);
    // Relaxed: published by the release store below.
    place.index.store(index, std::memory_order_relaxed);
    // Release: pairs with Pop's acquire of the place.
    place.lap.store(ticket + 1, std::memory_order_release);
  }

  // Any thread: Claim and Fill, yielding while the place is full (for tests
  // and benchmarks, whose consumer runs meanwhile).
  void Push(std::uint32_t index) noexcept {
    const std::uint32_t ticket = Claim();
    while (!HasRoom(ticket)) YieldThread();
    Fill(ticket, index);
  }

  // Any thread: whether a producer found the ring full (MarkFull) since the
  // consumer last cleared the mark. A hint that lets producers wait for room
  // before they take a ticket; HasRoom alone decides. Relaxed: the engine
  // orders the mark against its waiters with a mutex of their own.
  bool MarkedFull() const noexcept { return full_.load(std::memory_order_relaxed); }
  void MarkFull() noexcept { full_.store(true, std::memory_order_relaxed); }
  // Consumer, after a pop.
  void ClearFull() noexcept { full_.store(false, std::memory_order_relaxed); }

  // Consumer. The oldest request if its Fill has completed, or kNoNode.
  std::uint32_t Pop() noexcept {
    Place& place = PlaceOf(head_);
    // Acquire: pairs with Fill's release.
    if (place.lap.load(std::memory_order_acquire) != head_ + 1) return kNoNode;
    // Relaxed: after the acquire above.
    const std::uint32_t index = place.index.load(std::memory_order_relaxed);
    // Release: pairs with HasRoom's acquire of the ticket a lap later.
    place.lap.store(head_ + Capacity(), std::memory_order_release);
    ++head_;
    // Relaxed: a count for Size only, which orders nothing.
    popped_.store(head_, std::memory_order_relaxed);
    return index;
  }

  // Consumer. True when every ticket taken has been popped: a request whose
  // push is under way counts as present. seq_cst: after the worker's
  // announce of its wake time, against Claim (WorkerWake.h).
  bool Empty() const noexcept { return tail_.load(std::memory_order_seq_cst) == head_; }

  // Any thread: tickets taken and not yet popped, or fewer: no more than
  // there are when it returns (exact while nobody pushes or pops).
  std::uint32_t Size() const noexcept {
    // The tail first: it only grows, so the difference is no more than the
    // count at the second read. A pop past the first read makes it
    // negative: none. Acquire (pairs with Claim's seq_cst fetch-and-add)
    // keeps the read of popped_ after this one.
    const std::uint32_t tail = tail_.load(std::memory_order_acquire);
    const std::uint32_t popped = popped_.load(std::memory_order_relaxed);
    const std::uint32_t size = tail - popped;
    return size > kMaxCapacity * 2U ? 0U : size;
  }

 private:
  struct Place {
    // The ticket this place waits for while free, that ticket + 1 once
    // filled.
    Atomic<std::uint32_t> lap{0};
    Atomic<std::uint32_t> index{kNoNode};
  };
  static constexpr std::uint32_t kMaxCapacity = std::uint32_t{1} << 30;
  static constexpr std::size_t kLine = 64;  // a cache line

  static std::uint32_t RoundUp(std::uint32_t capacity) noexcept {
    std::uint32_t size = 2;
    while (size < capacity && size < kMaxCapacity) size *= 2;
    return size;
  }
  Place& PlaceOf(std::uint32_t ticket) noexcept { return places_[ticket & mask_]; }
  const Place& PlaceOf(std::uint32_t ticket) const noexcept { return places_[ticket & mask_]; }

  const std::uint32_t mask_;
  // Never resized: the places stay put.
  std::vector<Place> places_;
  // Producers meet on tail_; the consumer's own fields sit on other lines.
  alignas(kLine) Atomic<std::uint32_t> tail_{0};  // the next ticket
  // Read by every producer at every push, written when the ring fills.
  alignas(kLine) Atomic<bool> full_{false};
  alignas(kLine) std::uint32_t head_ = 0;  // consumer's: the next ticket to pop
  Atomic<std::uint32_t> popped_{0};        // head_, for Size
};

}  // namespace Quorin::Time::Service::Detail
