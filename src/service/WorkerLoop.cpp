// The worker's side of ServiceEngine: delivery rounds and sleeping.
//
// A round, by the worker: it notes the cancellations queued so far, reads
// the steady clock and (without the lock) every polled clock once, moves the
// starts due at those readings out of their wheels and orders them by
// lateness. It then runs the cancellations in Cancel order and the due starts
// in that order, one at a time, each without the lock; a due start is marked
// begun (TryBeginFiring) just before its callback, so until then a Cancel
// wins it, and one cancelled or taken by its timer's destructor meanwhile is
// skipped. Work under the lock is bounded: the worker moves or collects at
// most kStepBudget starts per hold and lets the lock go between holds.
//
// Sleeping: the worker announces when it will wake by itself (the earliest
// steady key or wheel slot, or the next read of a polled clock), then looks
// at its queues once more under the lock; requests made after that see the
// announced time and signal only if they must act sooner (WorkerWake.h).
// After a round that ran SecondOutcomes it wakes again within
// kCancelDelay by itself, so that the cancels of a churn need no signal.
#include "ServiceEngine.h"

#include <algorithm>
#include <limits>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

void ServiceEngine::YieldLock(Lock& lock) noexcept {
  lock.unlock();
  lock.lock();
}

void ServiceEngine::Run() noexcept {
#if defined(__linux__)
  // The kernel may defer a timed wait's wake-up by the thread's timer slack
  // (50 us by default) to batch wake-ups; a timer thread wants none.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  Lock lock(mutex_);
  while (!stopping_) {
    const bool delivered = DeliverRound(lock);
    if (stopping_) return;
    if (delivered || !cancelled_.Empty() || repoll_) continue;
    const std::int64_t now = WorkerWake::Now();
    std::int64_t until = NextWake();
    if (lingerUntil_ > now) until = std::min(until, lingerUntil_);
    if (until <= now) continue;
    // Announced under the lock: a request made after this sees it.
    wake_.Announce(until);
    lock.unlock();
    wake_.Sleep(alarm_.Supported() ? &alarm_ : nullptr);
    alarm_.Rang();  // consumed; the next round re-reads and re-arms
    lock.lock();
  }
}

std::int64_t ServiceEngine::NextWake() const noexcept {
  return std::min({steady_.NextDue(), steady_.NextAdvance(), nextRead_});
}

void ServiceEngine::ReadPolledClocks(Lock& lock) noexcept {
  polled_.Collect(snapshot_);
  lock.unlock();
  // A polled clock's Now runs without the lock.
  readings_.resize(snapshot_.size());
  readOk_.resize(snapshot_.size());
  for (std::size_t i = 0; i < snapshot_.size(); ++i) {
    readOk_[i] = 0;
    try {
      readings_[i] = snapshot_[i].second->Now().time_since_epoch().count();
      readOk_[i] = 1;
    } catch (...) {
      if (!options_.onCallbackException) std::terminate();
      options_.onCallbackException(std::current_exception());
    }
    snapshot_[i].second.reset();  // clocks may lose their last owner, without the lock
  }
  lock.lock();
  polled_.Store(snapshot_, readings_, readOk_);
}

void ServiceEngine::CollectDue(ClockWheel& wheel, std::int64_t reading, bool nanos, Lock& lock) {
  while (wheel.Advance(reading, kStepBudget) == kStepBudget) YieldLock(lock);
  popped_.resize(kStepBudget);
  while (wheel.HasDue(reading)) {
    const std::size_t count = wheel.PopDue(reading, popped_.data(), kStepBudget);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t index = popped_[i];
      const TimerNode& node = slab_.At(index);
      due_.Add(node.wheel.due, reading, nanos, index, node.Generation(), node.wheel.sequence);
    }
    if (wheel.HasDue(reading)) YieldLock(lock);
  }
}

bool ServiceEngine::DeliverRound(Lock& lock) noexcept {
  // The cancellations queued so far, in Cancel order, then the starts found
  // due, the latest first, in start order among equals. Each clock is read
  // once.
  std::size_t cancellations = cancelled_.Size();
  const std::int64_t steadyNow = WorkerWake::Now();
  repoll_ = false;
  if (!polled_.Empty()) ReadPolledClocks(lock);
  due_.Clear();
  try {
    CollectDue(steady_, steadyNow, true, lock);
    polled_.ForEach([&](PolledClock& queue) {
      if (queue.readOk) CollectDue(queue.wheel, queue.reading, false, lock);
    });
  } catch (...) {
    // Only the scratch list of due starts can fail to grow: what is not
    // collected stays out of its wheel until this worker can go on.
    std::terminate();
  }
  due_.Sort();
  nextRead_ = polled_.Empty()
                  ? kMax
                  : polled_.NextRead(WorkerWake::Now(), pollInterval_, alarm_, released_);
  const bool collected = cancellations > 0 || !due_.Empty();
  if (cancellations > 0) {
    lingerUntil_ = WorkerWake::Now() + std::chrono::nanoseconds(kCancelDelay).count();
  }
  for (; cancellations > 0 && !cancelled_.Empty() && !stopping_; --cancellations) {
    Completion completion;
    TimerCore* const owner = PopCancelled(completion, true);
    if (owner != nullptr) {
      RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, worker_, lock);
    }
  }
  for (const DueStart& due : due_.Starts()) {
    if (stopping_) break;
    // Cancelled, or taken by its timer's destructor, since it was found due.
    if (!IsLiveStart(due.index, due.generation, due.sequence)) continue;
    TimerNode& node = slab_.At(due.index);
    TimerCore* const owner = OwnerOf(node);
    if (owner->retiring) continue;  // its destructor takes it
    if (!node.TryBeginFiring()) continue;
    UnlinkFrom(owner->pending, due.index, slab_);
    Completion completion;
    completion.swap(node.completion);
    slab_.Release(due.index);
    RunUnlocked(completion, ITimer::FinishReason::FirstOutcome, owner, worker_, lock);
  }
  due_.Clear();
  if (!released_.empty()) {
    lock.unlock();
    released_.clear();
    lock.lock();
  }
  return collected;
}

}  // namespace Quorin::Time::Service::Detail
