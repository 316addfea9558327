// The delivery round of ServiceEngine, which both drivers run
// (EngineDrivers.cpp).
//
// A round, by the worker or the loop's RunDue: it takes in the queued
// requests (bounded), notes the cancellations queued so far, reads the
// steady clock and (without the lock) every polled clock once. It runs the
// cancellations in Cancel order, then the starts due at those readings, by
// lateness across clocks, one at a time, each without the lock. Due starts
// are taken from each clock's wheel a batch at a time and merged
// (DueStarts.h), so the first callback of a burst runs after one batch, not
// after the whole burst has been collected. A due start is claimed
// (TimerNode::ClaimCompletion) just before its callback, so until then a
// Cancel wins it, and one cancelled or taken by its timer's destructor
// meanwhile is skipped. Starts made after a clock's reading (while a polled
// clock is read without the lock, or by the round's callbacks) wait for the
// next round even if due at that reading. Work under the lock is bounded:
// the round takes in, moves or collects at most kStepBudget starts per hold
// and lets the lock go between holds.
#include "ServiceEngine.h"

#include "../core/Saturating.h"

#include <algorithm>
#include <limits>

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

void ServiceEngine::YieldLock(Lock& lock) noexcept {
  lock.unlock();
  lock.lock();
}

std::int64_t ServiceEngine::SteadyLead() const noexcept {
  // At most 2^32 starts: the product fits in 64 bits.
  const auto perStart = static_cast<std::uint64_t>(kMovePerStart.count());
  const std::uint64_t lead =
      static_cast<std::uint64_t>(kSteadyLead.count()) + steady_.Size() * perStart;
  return static_cast<std::int64_t>(
      std::min(lead, static_cast<std::uint64_t>(kLongestLead.count())));
}

std::int64_t ServiceEngine::NextWake() const noexcept {
  // The steady wheel moves starts down ahead of their time (SteadyLead).
  std::int64_t advance = steady_.NextAdvance();
  if (advance != ClockWheel::kMinKey && advance != ClockWheel::kMaxKey) {
    advance = Quorin::Detail::SaturatingAdd(advance, -SteadyLead());
  }
  return std::min({steady_.NextDue(), advance, nextRead_});
}

void ServiceEngine::ReadPolledClocks(Lock& lock) noexcept {
  polled_.Collect(snapshot_);
  lock.unlock();
  // A polled clock's Now runs without the lock, so starts may be made while
  // it runs: only those older than the reading may be due at it. The start
  // sequence is read before and after the clock; when it moved, the clock is
  // read again (a few times at most), and failing that the starts from the
  // first value on wait for the next round.
  constexpr int kTries = 4;
  readings_.resize(snapshot_.size());
  readBefore_.resize(snapshot_.size());
  readOk_.resize(snapshot_.size());
  for (std::size_t i = 0; i < snapshot_.size(); ++i) {
    readOk_[i] = 0;
    try {
      for (int attempt = 0; attempt < kTries; ++attempt) {
        const std::uint64_t before = sequence_.Next(std::memory_order_acquire);
        readings_[i] = snapshot_[i].second->Now().time_since_epoch().count();
        const std::uint64_t after = sequence_.Next(std::memory_order_acquire);
        if (attempt == 0 || before == after) readBefore_[i] = before;
        if (before == after) break;
      }
      readOk_[i] = 1;
    } catch (...) {
      if (!options_.onCallbackException) std::terminate();
      options_.onCallbackException(std::current_exception());
    }
    snapshot_[i].second.reset();  // clocks may lose their last owner, without the lock
  }
  lock.lock();
  polled_.Store(snapshot_, readings_, readBefore_, readOk_);
}

void ServiceEngine::Refill(Source& source, std::uint32_t tag, Lock& lock) {
  ClockWheel& wheel = *source.wheel;
  popped_.resize(kStepBudget);
  for (;;) {
    // The steady wheel is moved ahead of the reading, so that a slot of many
    // starts has moved down before the first of them is due.
    wheel.Advance(
        source.nanos ? Quorin::Detail::SaturatingAdd(source.reading, SteadyLead()) : source.reading,
        kStepBudget);
    const std::size_t count = wheel.PopDue(source.reading, popped_.data(), kStepBudget);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t index = popped_[i];
      const TimerNode& node = slab_.At(index);
      const DueStart due = MakeDueStart(node.wheel.due, source.reading, source.nanos, index,
                                        node.Generation(), tag, node.wheel.sequence);
      source.last = due;
      if (due.sequence >= source.madeBefore) {
        deferred_.push_back(due);  // started after the reading, or during the round
        continue;
      }
      due_.Add(due);
      ++source.buffered;
    }
    source.more = wheel.HasDue(source.reading) || wheel.NextAdvance() <= source.reading;
    if (source.buffered > 0 || !source.more) return;
    YieldLock(lock);
  }
}

const DueStart* ServiceEngine::RunnableBound() const noexcept {
  // A start may run once no wheel with more due starts could still yield
  // one that comes before it: those come after the wheel's last one taken.
  const DueStart* bound = nullptr;
  for (const Source& source : sources_) {
    if (source.more && (bound == nullptr || RunsBefore(source.last, *bound))) {
      bound = &source.last;
    }
  }
  return bound;
}

bool ServiceEngine::Fire(const DueStart& due, Lock& lock) noexcept {
  if (stopping_.load(std::memory_order_relaxed)) return false;
  // Cancelled, or taken by its timer's destructor, since it was found due.
  if (!IsLiveStart(due.index, due.generation, due.sequence)) return false;
  TimerNode& node = slab_.At(due.index);
  TimerCore* const owner = OwnerOf(node);
  if (owner->retiring) return false;          // its destructor takes it
  if (!node.ClaimCompletion()) return false;  // a Cancel won it
  UnlinkFrom(owner->pending, due.index, slab_);
  Completion completion;
  completion.swap(node.completion);
  slab_.Release(due.index);
  RunUnlocked(completion, ITimer::FinishReason::FirstOutcome, owner, worker_, lock);
  return true;
}

bool ServiceEngine::RunDueStarts(Lock& lock) {
  bool ran = false;
  for (;;) {
    bool more = false;
    for (std::size_t index = 0; index < sources_.size(); ++index) {
      Source& source = sources_[index];
      if (source.buffered == 0 && source.more) {
        Refill(source, static_cast<std::uint32_t>(index), lock);
      }
      more = more || source.more;
    }
    if (due_.Empty()) {
      if (!more) return ran;
      continue;
    }
    due_.Sort();
    const DueStart* const bound = RunnableBound();
    while (!due_.Empty() && (bound == nullptr || !RunsBefore(*bound, due_.Front()))) {
      const DueStart due = due_.Front();
      due_.PopFront();
      --sources_[due.source].buffered;
      ran = Fire(due, lock) || ran;
    }
  }
}

bool ServiceEngine::DeliverRound(Lock& lock) noexcept {
  const bool tookIn = intake_.TakeIn(lock, kIntakePerRound) > 0;
  // The cancellations queued so far, in Cancel order, then the starts found
  // due, the latest first, in start order among equals. Each clock is read
  // once.
  std::size_t cancellations = cancelled_.Size();
  bool handled = tookIn || cancellations > 0;
  const std::int64_t steadyNow = WorkerWake::Now();
  const std::uint64_t steadyBefore = sequence_.Next(std::memory_order_relaxed);
  repoll_ = false;
  if (!polled_.Empty()) ReadPolledClocks(lock);
  for (; cancellations > 0 && !cancelled_.Empty() && !stopping_.load(std::memory_order_relaxed);
       --cancellations) {
    Completion completion;
    TimerCore* const owner = PopCancelledForRound(completion);
    if (owner != nullptr) {
      RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, worker_, lock);
    }
  }
  sources_.clear();
  sources_.push_back(Source{&steady_, steadyNow, true, true, 0, DueStart{}, steadyBefore});
  polled_.ForEach([&](PolledClock& queue) {
    if (queue.readOk) {
      sources_.push_back(
          Source{&queue.wheel, queue.reading, false, true, 0, DueStart{}, queue.madeBefore});
    }
  });
  try {
    if (RunDueStarts(lock)) handled = true;
  } catch (...) {
    // Only the worker's scratch lists can fail to grow.
    std::terminate();
  }
  due_.Clear();
  // Starts of this round's own, found due: back into their wheels (the heap
  // part, as their keys are due) for the next round.
  for (const DueStart& due : deferred_) {
    if (stopping_.load(std::memory_order_relaxed)) break;
    if (!IsLiveStart(due.index, due.generation, due.sequence)) continue;
    if (ClockWheel* const wheel = WheelOf(*OwnerOf(slab_.At(due.index)))) {
      try {
        wheel->Insert(due.index);
      } catch (...) {
        std::terminate();
      }
    }
  }
  const bool again = !deferred_.empty();
  deferred_.clear();
  nextRead_ = polled_.Empty()
                  ? kMax
                  : polled_.NextRead(WorkerWake::Now(), pollInterval_, alarm_, released_);
  if (again) nextRead_ = std::min(nextRead_, WorkerWake::Now());
  if (!released_.empty()) {
    lock.unlock();
    released_.clear();
    lock.lock();
  }
  return handled || again;
}

}  // namespace Quorin::Time::Service::Detail
