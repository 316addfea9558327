// Teardown in ServiceEngine: a timer's Retire, the factory's Stop and
// drain, and the loop's StopAndDrainLoop.
//
// A timer's destructor (Retire) waits for a callback of that timer running
// on another thread, then completes the timer's cancelled starts (in Cancel
// order) and its pending ones (in start order) with SecondOutcome on the
// destroying thread, one at a time, so that such a callback may still cancel
// a sibling. The factory's drain, after Stop, does the same for every timer:
// cancelled starts first, then pending ones in start order. It does not end
// while a Cancel that claimed a start may still have its request on the
// way, so no SecondOutcome ever runs inside Cancel. A loop's teardown first
// waits for a RunDue running on another thread to return.
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "ServiceEngine.h"

namespace Quorin::Time::Service::Detail {

void ServiceEngine::AfterStop() noexcept {
  Lock lock(mutex_);
  // Before the drain is over it takes in this request itself. After it,
  // nobody holds the start's id yet: no Cancel can win it, and it completes
  // here, on the starting thread, as a start after Stop does.
  if (drained_) DrainLocked(lock);
}

void ServiceEngine::Retire(TimerCore& owner) noexcept {
  Lock lock(mutex_);
  owner.retiring = true;
  for (;;) {
    // The timer's own requests were queued before its destructor began, or
    // by the callbacks run below.
    intake_.TakeInAll(lock);
    if (RunningElsewhere(owner)) {
      // A callback of this timer runs on another thread: it returns before
      // the timer's destructor does. What it starts meanwhile is taken next.
      ++idleWaiters_;
      idle_.wait(lock);
      --idleWaiters_;
      continue;
    }
    Completion completion;
    if (!owner.cancelled.Empty()) {
      completion = TakeCancelled(owner, owner.cancelled.head);
    } else if (!owner.pending.Empty()) {
      if (!TakePending(owner, owner.pending.head, completion)) {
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
    Invoke(completion, ITimer::FinishReason::SecondOutcome);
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

void ServiceEngine::Stop() noexcept {
  {
    const std::lock_guard<Mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_seq_cst);
  }
  // A loop has nothing left to run: its teardown drains on its own thread.
  if (!options_.loop) wake_.ActBy(WorkerWake::Now());
}

void ServiceEngine::StopAndDrainLoop() noexcept {
  Stop();
  Lock lock(mutex_);
  // A RunDue on another thread finishes its callback and returns (it runs
  // nothing more after Stop); one on this thread is the caller's own.
  while (delivering_ &&
         workerThread_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    ++idleWaiters_;
    idle_.wait(lock);
    --idleWaiters_;
  }
  DrainLocked(lock);
}

void ServiceEngine::Drain() noexcept {
  Lock lock(mutex_);
  DrainLocked(lock);
}

void ServiceEngine::ListPending(std::vector<PendingStart>& order) const {
  order.clear();
  for (const TimerCore* core = cores_; core != nullptr; core = core->nextCore) {
    for (std::uint32_t index = core->pending.head; index != kNoNode;
         index = slab_.At(index).ownerNext) {
      const TimerNode& node = slab_.At(index);
      order.push_back(PendingStart{node.wheel.sequence, index, node.Generation()});
    }
  }
  std::sort(order.begin(), order.end(),
            [](const PendingStart& a, const PendingStart& b) { return a.sequence < b.sequence; });
}

TimerCore* ServiceEngine::TakeListed(const std::vector<PendingStart>& order, std::size_t& next,
                                     Completion& completion) noexcept {
  for (; next < order.size(); ++next) {
    const PendingStart& start = order[next];
    if (!IsLiveStart(start.index, start.generation, start.sequence)) continue;
    TimerCore* const owner = OwnerOf(slab_.At(start.index));
    if (!TakePending(*owner, start.index, completion)) continue;  // a Cancel won it
    ++next;
    return owner;
  }
  return nullptr;
}

bool ServiceEngine::CancelsOnTheWay() const noexcept {
  // Once every begun push is taken in, a start still in a pending list here
  // lost its claim to a Cancel whose request is yet to come.
  if (intake_.CancelsOwed()) return true;
  for (const TimerCore* core = cores_; core != nullptr; core = core->nextCore) {
    if (!core->pending.Empty()) return true;
  }
  return false;
}

void ServiceEngine::DrainLocked(Lock& lock) noexcept {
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
    intake_.TakeInAll(lock);
    const std::uint64_t made = sequence_.Next(std::memory_order_relaxed);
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
    if (!cancelled_.Empty()) {
      owner = PopCancelled(completion);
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
      ++idleWaiters_;
      idle_.wait(lock);
      --idleWaiters_;
    }
    RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, drainer_, lock);
  }
  drained_ = true;
}

}  // namespace Quorin::Time::Service::Detail
