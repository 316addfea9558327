// The intake of the engine's requests (RequestIntake.h).
#include "RequestIntake.h"

#include <algorithm>
#include <array>
#include <exception>

#include "Prefetch.h"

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
    parts_.steady.Insert(index);
  } catch (...) {
    // Only the wheel's near-term heap can fail to grow. The start was
    // accepted and cannot be refused now.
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
    while (startCount < most && (starts[startCount] = starts_.Pop()) != kNoNode) {
      ++startCount;
    }
    while (cancelCount < most && (cancels[cancelCount] = cancels_.Pop()) != kNoNode) {
      PrefetchNeighbours(cancels[cancelCount]);
      ++cancelCount;
    }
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
  if (taken > 0) {
    // Places are free again: callers over the backlog's bound may go on.
    // Under roomMutex_, so that a caller that found no room is waiting by now.
    const std::lock_guard<Mutex> roomLock(roomMutex_);
    if (roomWaiters_ > 0) room_.notify_all();
  }
  return taken;
}

void RequestIntake::MakeRoom(RequestQueue& queue, std::uint32_t ticket) noexcept {
  // The driver frees places a round at a time and wakes the waiters. Where
  // nobody else would take requests in (on the driver's thread, after
  // Stop), or the driver has taken none for kRoomWait (it may be in a
  // callback that waits for a lock this caller holds), the caller takes them
  // in itself. Either way the requests keep their order (a queue pops in
  // ticket order), and no callback runs here. Relaxed: each thread only
  // compares the driver's id with its own, which it sees if it wrote it.
  const bool onDriver =
      parts_.driverThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
  if (!onDriver && !parts_.stopping.load(std::memory_order_acquire)) {
    // Not under the engine's mutex: the driver pops up to this ticket while
    // it waits.
    std::unique_lock<Mutex> roomLock(roomMutex_);
    ++roomWaiters_;
    bool waitedOut = false;
    while (!waitedOut && !queue.HasRoom(ticket)) {
      waitedOut = room_.wait_for(roomLock, kRoomWait) == std::cv_status::timeout;
    }
    --roomWaiters_;
  }
  // Never blocks on the engine's mutex: its holder may be looking at the
  // queue, waiting for this very push, once the place is free.
  while (!queue.HasRoom(ticket)) {
    Lock lock(parts_.mutex, std::try_to_lock);
    if (!lock.owns_lock() || TakeIn(lock, kStepBudget) == 0) {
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
