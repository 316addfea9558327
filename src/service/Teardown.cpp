// The engine's teardown (Teardown.h).
#include "Teardown.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace Quorin::Time::Service::Detail {

void Teardown::Register(TimerCore& owner) {
  const std::lock_guard<Mutex> lock(parts_.mutex);
  owner.prevCore = nullptr;
  owner.nextCore = cores_;
  if (cores_ != nullptr) cores_->prevCore = &owner;
  cores_ = &owner;
}

void Teardown::AfterStop() noexcept {
  Lock lock(parts_.mutex);
  // Before the drain is over it takes in this request itself. After it,
  // nobody holds the start's id yet: no Cancel can win it, and it completes
  // here, on the starting thread, as a start after Stop does.
  if (drained_) DrainLocked(lock);
}

bool Teardown::RunningElsewhere(const TimerCore& owner) const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  const Running& round = parts_.roundRunning;
  return (round.owner == &owner && round.thread != self) ||
         (drainer_.owner == &owner && drainer_.thread != self);
}

void Teardown::Retire(TimerCore& owner) noexcept {
  Lock lock(parts_.mutex);
  owner.retiring = true;
  for (;;) {
    // The timer's own requests were queued before its destructor began, or
    // by the callbacks run below.
    parts_.intake.TakeInAll(lock);
    if (RunningElsewhere(owner)) {
      // A callback of this timer runs on another thread: it returns before
      // the timer's destructor does. What it starts meanwhile is taken next.
      parts_.callbacks.WaitIdle(lock);
      continue;
    }
    Completion completion;
    if (!owner.cancelled.Empty()) {
      completion = parts_.removal.TakeCancelled(owner, owner.cancelled.head);
    } else if (!owner.pending.Empty()) {
      if (!parts_.removal.TakePending(owner, owner.pending.head, completion)) {
        // A Cancel won it and is pushing its request: taken in above next
        // time, the start then completes first, in Cancel order.
        lock.unlock();
        YieldThread();
        lock.lock();
        continue;
      }
    } else {
      break;
    }
    // One at a time: its callback may still cancel a sibling, which then
    // completes next.
    lock.unlock();
    parts_.callbacks.Invoke(completion, ITimer::FinishReason::SecondOutcome);
    completion = nullptr;
    lock.lock();
  }
  if (owner.prevCore != nullptr) {
    owner.prevCore->nextCore = owner.nextCore;
  } else {
    cores_ = owner.nextCore;
  }
  if (owner.nextCore != nullptr) owner.nextCore->prevCore = owner.prevCore;
}

void Teardown::Stop() noexcept {
  {
    const std::lock_guard<Mutex> lock(parts_.mutex);
    parts_.stopping.store(true, std::memory_order_seq_cst);
  }
  // A loop has nothing left to run: its teardown drains on its own thread.
  if (!loop_) parts_.wake.ActBy(WorkerWake::Now());
}

void Teardown::StopAndDrainLoop() noexcept {
  Stop();
  Lock lock(parts_.mutex);
  // A RunDue on another thread finishes its callback and returns (it runs
  // nothing more after Stop); one on this thread is the caller's own.
  while (parts_.delivering &&
         parts_.driverThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    parts_.callbacks.WaitIdle(lock);
  }
  DrainLocked(lock);
}

void Teardown::Drain() noexcept {
  Lock lock(parts_.mutex);
  DrainLocked(lock);
}

void Teardown::ListPending(std::vector<PendingStart>& order) const {
  const TimerSlab& slab = parts_.slab;
  order.clear();
  for (const TimerCore* core = cores_; core != nullptr; core = core->nextCore) {
    for (std::uint32_t index = core->pending.head; index != kNoNode;
         index = slab.At(index).ownerNext) {
      const TimerNode& node = slab.At(index);
      order.push_back(PendingStart{node.wheel.sequence, index, node.Generation()});
    }
  }
  std::sort(order.begin(), order.end(),
            [](const PendingStart& a, const PendingStart& b) { return a.sequence < b.sequence; });
}

TimerCore* Teardown::TakeListed(const std::vector<PendingStart>& order, std::size_t& next,
                                Completion& completion) noexcept {
  for (; next < order.size(); ++next) {
    const PendingStart& start = order[next];
    if (!parts_.removal.IsLiveStart(start.index, start.generation, start.sequence)) continue;
    TimerCore* const owner = OwnerOf(parts_.slab.At(start.index));
    if (!parts_.removal.TakePending(*owner, start.index, completion)) {
      continue;  // a Cancel won it
    }
    ++next;
    return owner;
  }
  return nullptr;
}

bool Teardown::CancelsOnTheWay() const noexcept {
  // Once every begun push is taken in, a start still in a pending list here
  // lost its claim to a Cancel whose request is yet to come.
  if (parts_.intake.CancelsOwed()) return true;
  for (const TimerCore* core = cores_; core != nullptr; core = core->nextCore) {
    if (!core->pending.Empty()) return true;
  }
  return false;
}

void Teardown::DrainLocked(Lock& lock) noexcept {
  // Pending starts in start order. Later starts complete at once, except
  // those that raced with Stop: taken in, they add to the list. Those that
  // Cancel or their timer's destructor take meanwhile are skipped.
  //
  // The rule that keeps every SecondOutcome out of Cancel: the drain claims
  // every pending start, and does not end while a start that a Cancel
  // claimed may still have its request on the way; it takes that request in
  // and completes the start itself. Once it has ended no start of the
  // factory is pending (a start made later completes before its id is
  // returned), so no later Cancel wins anything.
  std::vector<PendingStart> order;
  std::size_t next = 0;
  bool listed = false;
  std::uint64_t listedUpTo = 0;  // starts before this sequence are in `order`
  for (;;) {
    parts_.intake.TakeInAll(lock);
    const std::uint64_t made = parts_.sequence.Next(std::memory_order_relaxed);
    if (!listed || listedUpTo != made) {
      try {
        ListPending(order);
      } catch (...) {
        std::terminate();  // only the list can fail to grow
      }
      listed = true;
      listedUpTo = made;
      next = 0;
    }
    Completion completion;
    TimerCore* owner = nullptr;
    if (!parts_.cancelled.Empty()) {
      owner = parts_.removal.PopCancelled(completion);
      if (owner == nullptr) continue;
    } else {
      owner = TakeListed(order, next, completion);
      if (owner == nullptr) {
        if (!CancelsOnTheWay()) break;
        // A Cancel between its claim and its push: let it push.
        listed = false;
        lock.unlock();
        YieldThread();
        lock.lock();
        continue;
      }
    }
    // Another thread's late drain runs a callback: one drainer at a time.
    while (drainer_.owner != nullptr && drainer_.thread != std::this_thread::get_id()) {
      parts_.callbacks.WaitIdle(lock);
    }
    parts_.callbacks.RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, drainer_,
                                 lock);
  }
  drained_ = true;
}

}  // namespace Quorin::Time::Service::Detail
