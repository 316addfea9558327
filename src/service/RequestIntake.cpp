// The intake of ServiceEngine: the requests that starting and cancelling
// threads queued, applied to the wheels and the lists.
//
// Whoever holds the engine's mutex takes them in: the worker at the start of
// each delivery round, a timer's destructor and the drain before they look
// at a timer's lists, a start on a polled clock before it takes its sequence.
// A start and its cancel may be taken in in either order:
//   - start first: a placed start gets its sequence (start order is the
//     order of the pushes), enters its wheel and its timer's pending list; a
//     start whose Cancel won already is marked refused;
//   - cancel first: the start's node joins the cancel queue at once, and its
//     start request, taken in later, frees the node if its SecondOutcome has
//     run by then.
#include <thread>

#include "ServiceEngine.h"

namespace Quorin::Time::Service::Detail {

bool ServiceEngine::RequestsEmpty() const noexcept {
  return startRequests_.Empty() && cancelRequests_.Empty();
}

void ServiceEngine::TakeInStart(std::uint32_t index) noexcept {
  TimerNode& node = slab_.At(index);
  if (!node.TryPlace()) {
    // A Cancel won while the request was queued.
    if (node.intake == kAwaitStart) {
      slab_.Release(index);
    } else {
      node.intake = kRefused;
    }
    return;
  }
  node.intake = kTakenIn;
  TimerCore& owner = *OwnerOf(node);
  node.wheel.sequence = nextSequence_++;
  node.wheel.next = kNoNode;
  node.wheel.prev = kNoNode;
  try {
    steady_.Insert(index);
  } catch (...) {
    // Only the wheel's near-term heap can fail to grow. The start was
    // accepted and cannot be refused now.
    std::terminate();
  }
  AppendTo(owner.pending, index, slab_);
}

void ServiceEngine::TakeInCancel(std::uint32_t index) noexcept {
  TimerNode& node = slab_.At(index);
  TimerCore& owner = *OwnerOf(node);
  if (node.intake == kTakenIn) {
    // Placed: in its timer's pending list, and in its wheel unless found due.
    if (node.wheel.prev != kNoNode) {
      if (ClockWheel* const wheel = WheelOf(owner)) wheel->Remove(index);
    }
    UnlinkFrom(owner.pending, index, slab_);
  }
  AppendTo(owner.cancelled, index, slab_);
  node.wheel.next = kInCancelQueue;
  cancelled_.Push(index);
}

std::size_t ServiceEngine::Intake(Lock& lock, std::size_t limit) noexcept {
  std::size_t taken = 0;
  std::size_t held = 0;
  while (taken < limit) {
    // One of each kind per turn: neither kind waits for a flood of the other.
    const std::uint32_t start = startRequests_.Pop();
    if (start != kNoNode) TakeInStart(start);
    const std::uint32_t cancel = cancelRequests_.Pop();
    if (cancel != kNoNode) TakeInCancel(cancel);
    const std::size_t turn = (start != kNoNode ? 1U : 0U) + (cancel != kNoNode ? 1U : 0U);
    if (turn == 0) break;
    taken += turn;
    held += turn;
    if (held >= kStepBudget) {
      held = 0;
      YieldLock(lock);
    }
  }
  return taken;
}

void ServiceEngine::IntakeAll(Lock& lock) noexcept {
  for (;;) {
    Intake(lock, static_cast<std::size_t>(-1));
    if (RequestsEmpty()) return;
    // A push is under way on another thread, and hides what follows it.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
}

}  // namespace Quorin::Time::Service::Detail
