// The intake of the engine's requests (RequestIntake.h).
#include "RequestIntake.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "Prefetch.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail {

RequestIntake::RequestIntake(const Parts& parts, std::uint32_t bound)
    : parts_(parts), starts_(bound), cancels_(bound) {}

void RequestIntake::TakeInStart(std::uint32_t index) noexcept {
  TimerSlab& slab = parts_.slab;
  TimerNode& node = slab.At(index);
  if (!node.TryPlace()) {
    // A Cancel won while the request was queued.
    if (node.intake == kAwaitStart) {
      slab.Release(index);
    } else {
      // Its cancel request is yet to come, unless taken in first.
      if (node.intake != kCancelFirst) ++awaitingCancel_;
      node.intake = kRefused;
    }
    return;
  }
  node.intake = kTakenIn;
  TimerCore& owner = *OwnerOf(node);
  node.wheel.sequence = parts_.sequence.Take();
  node.wheel.next = kNoNode;
  node.wheel.prev = kNoNode;
  try {
    if (owner.steady) {
      parts_.steady.Insert(index);
    } else {
      parts_.polled.For(owner).wheel.Insert(index);
      parts_.repoll = true;
    }
  } catch (...) {
    // Only the wheel's near-term heap, or the map of polled clocks, can fail
    // to grow. The start was accepted and cannot be refused now.
    std::terminate();
  }
  AppendTo(owner.pending, index, slab);
}

void RequestIntake::TakeInCancel(std::uint32_t index) noexcept {
  TimerSlab& slab = parts_.slab;
  TimerNode& node = slab.At(index);
  TimerCore& owner = *OwnerOf(node);
  if (node.intake == kRefused) --awaitingCancel_;
  if (node.intake == kStartQueued) node.intake = kCancelFirst;
  if (node.intake == kTakenIn) {
    // Placed: in its timer's pending list, and in its wheel unless found due.
    if (node.wheel.prev != kNoNode) {
      if (ClockWheel* const wheel = WheelOf(owner, parts_.steady, parts_.polled)) {
        wheel->Remove(index);
      }
    }
    UnlinkFrom(owner.pending, index, slab);
  }
  AppendTo(owner.cancelled, index, slab);
  node.wheel.next = kInCancelQueue;
  parts_.cancelled.Push(index);
}

void RequestIntake::PrefetchNeighbours(std::uint32_t index) const noexcept {
  // A cancelled start leaves two lists, its wheel slot's and its timer's:
  // their neighbours are far apart in memory, and the misses overlap when
  // asked for ahead of a batch. Indices with the top bit set are marks.
  constexpr std::uint32_t kMarkBit = 0x80000000U;
  const TimerSlab& slab = parts_.slab;
  const TimerNode& node = slab.At(index);
  for (const std::uint32_t neighbour :
       {node.wheel.prev, node.wheel.next, node.ownerPrev, node.ownerNext}) {
    if ((neighbour & kMarkBit) == 0) Prefetch(&slab.At(neighbour));
  }
}

std::size_t RequestIntake::TakeIn(Lock& lock, std::size_t limit) noexcept {
  // Batches of each kind, so that neither waits for a flood of the other
  // and the memory that a batch of cancels touches is fetched at once.
  constexpr std::size_t kBatch = 32;
  static_assert(kStepBudget % kBatch == 0, "a batch fits a hold");
  std::array<std::uint32_t, kBatch> starts{};
  std::array<std::uint32_t, kBatch> cancels{};
  std::size_t taken = 0;
  std::size_t held = 0;
  while (taken < limit) {
    const std::size_t left = limit - taken;  // the limit is soft by one
    const std::size_t most = left >= 2 * kBatch ? kBatch : std::max<std::size_t>(1, left / 2);
    std::size_t startCount = 0;
    std::size_t cancelCount = 0;
    // A start's node was last written by the thread that made it, often on
    // another core: the batch's misses overlap when asked for first.
    while (startCount < most && (starts[startCount] = starts_.Pop()) != kNoNode) {
      PrefetchForWrite(&parts_.slab.At(starts[startCount]), sizeof(TimerNode));
      ++startCount;
    }
    // The cancelled nodes first, then their neighbours, whose indices are
    // in the nodes: asked for in two passes, the misses on a batch's nodes
    // overlap instead of each stalling the read of its neighbours.
    while (cancelCount < most && (cancels[cancelCount] = cancels_.Pop()) != kNoNode) {
      PrefetchForWrite(&parts_.slab.At(cancels[cancelCount]), sizeof(TimerNode));
      ++cancelCount;
    }
    for (std::size_t i = 0; i < cancelCount; ++i) PrefetchNeighbours(cancels[i]);
    if (startCount + cancelCount == 0) break;
    for (std::size_t i = 0; i < startCount; ++i) TakeInStart(starts[i]);
    for (std::size_t i = 0; i < cancelCount; ++i) TakeInCancel(cancels[i]);
    taken += startCount + cancelCount;
    held += startCount + cancelCount;
    if (held >= kStepBudget) {
      held = 0;
      lock.unlock();
      lock.lock();
    }
  }
  if (taken > 0 && (starts_.MarkedFull() || cancels_.MarkedFull())) {
    // Places are free again: callers over the backlog's bound may go on.
    // Cleared before roomMutex_ is taken, so that a caller that found the
    // mark either sees it cleared or is waiting by the notification.
    starts_.ClearFull();
    cancels_.ClearFull();
    const std::lock_guard<Mutex> roomLock(roomMutex_);
    if (roomWaiters_ > 0) room_.notify_all();
  }
  return taken;
}

bool RequestIntake::MayWaitForDriver() const noexcept {
  // Relaxed: each thread only compares the driver's id with its own, which
  // it sees if it wrote it. stopping: acquire, pairs with Stop's seq_cst
  // store (a caller that sees it waits for no driver).
  return parts_.driverThread.load(std::memory_order_relaxed) != std::this_thread::get_id() &&
         !parts_.stopping.load(std::memory_order_acquire);
}

void RequestIntake::AwaitRoom(RequestQueue& queue) noexcept {
  // The driver frees places a round at a time, clears the mark and wakes
  // the waiters. Waiting without a ticket keeps the ring poppable meanwhile.
  // Past kRoomWait the driver may be in a callback that waits for a lock
  // this caller holds: it goes on, and MakeRoom takes requests in if it must.
  if (!MayWaitForDriver()) return;
  std::unique_lock<Mutex> roomLock(roomMutex_);
  ++roomWaiters_;
  bool waitedOut = false;
  while (!waitedOut && queue.MarkedFull()) {
    waitedOut = room_.wait_for(roomLock, kRoomWait) == std::cv_status::timeout;
  }
  --roomWaiters_;
}

void RequestIntake::MakeRoom(RequestQueue& queue, std::uint32_t ticket) noexcept {
  // Few callers get here (those that took a ticket as the ring filled), and
  // the consumer waits at their places: they look again and again rather
  // than sleep, and where nobody else would take requests in (on the
  // driver's thread, after Stop) or after kRoomWait, they take them in
  // themselves. Never blocks on the engine's mutex: its holder may be
  // looking at the ring, waiting for this very push, once the place is free.
  // The requests keep their order (a ring pops in ticket order), and no
  // callback runs here.
  queue.MarkFull();
  const bool mayWait = MayWaitForDriver();
  // Relaxed: as MayWaitForDriver's.
  const bool loopThread = parts_.loop && parts_.driverThread.load(std::memory_order_relaxed) ==
                                             std::this_thread::get_id();
  // Both rings' worth on a loop's thread: it takes the mutex once per ring's
  // worth of requests.
  const std::size_t take = loopThread ? std::size_t{2} * queue.Capacity() : kStepBudget;
  const std::int64_t until = WorkerWake::Now() + std::chrono::nanoseconds(kRoomWait).count();
  while (!queue.HasRoom(ticket)) {
    if (mayWait && WorkerWake::Now() < until) {
      YieldThread();
      continue;
    }
    Lock lock(parts_.mutex, std::try_to_lock);
    if (!lock.owns_lock() || TakeIn(lock, take) == 0) {
      // Held elsewhere, or a push under way holds the place before ours.
      if (lock.owns_lock()) lock.unlock();
      YieldThread();
    }
  }
}

void RequestIntake::TakeInAll(Lock& lock) noexcept {
  for (;;) {
    TakeIn(lock, static_cast<std::size_t>(-1));
    if (Empty()) return;
    // A push is under way on another thread, and hides what follows it.
    lock.unlock();
    YieldThread();
    lock.lock();
  }
}

}  // namespace Quorin::Time::Service::Detail
