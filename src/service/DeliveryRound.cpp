// The engine's delivery round (DeliveryRound.h).
#include "DeliveryRound.h"

#include "../core/Saturating.h"
#include "WorkerWake.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

DeliveryRound::DeliveryRound(const Parts& parts, std::chrono::microseconds pollInterval)
    : parts_(parts), pollInterval_(pollInterval) {}

void DeliveryRound::YieldLock(Lock& lock) noexcept {
  lock.unlock();
  lock.lock();
}

std::int64_t DeliveryRound::SteadyLead() const noexcept {
  // At most 2^32 starts: the product fits in 64 bits.
  const auto perStart = static_cast<std::uint64_t>(kMovePerStart.count());
  const std::uint64_t lead =
      static_cast<std::uint64_t>(kSteadyLead.count()) + parts_.steady.Size() * perStart;
  return static_cast<std::int64_t>(
      std::min(lead, static_cast<std::uint64_t>(kLongestLead.count())));
}

std::int64_t DeliveryRound::NextWake() const noexcept {
  // The steady wheel moves starts down ahead of their time (SteadyLead).
  const ClockWheel& steady = parts_.steady;
  std::int64_t advance = steady.NextAdvance();
  if (advance != ClockWheel::kMinKey && advance != ClockWheel::kMaxKey) {
    advance = Quorin::Detail::SaturatingAdd(advance, -SteadyLead());
  }
  return std::min({steady.NextDue(), advance, nextRead_});
}

void DeliveryRound::ReadPolledClocks(Lock& lock) noexcept {
  parts_.polled.Collect(snapshot_);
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
        const std::uint64_t before = parts_.sequence.Next(std::memory_order_acquire);
        readings_[i] = snapshot_[i].second->Now().time_since_epoch().count();
        const std::uint64_t after = parts_.sequence.Next(std::memory_order_acquire);
        if (attempt == 0 || before == after) readBefore_[i] = before;
        if (before == after) break;
      }
      readOk_[i] = 1;
    } catch (...) {
      parts_.callbacks.ReportCurrentException();
    }
    snapshot_[i].second.reset();  // clocks may lose their last owner, without the lock
  }
  lock.lock();
  parts_.polled.Store(snapshot_, readings_, readBefore_, readOk_);
}

void DeliveryRound::Refill(Source& source, std::uint32_t tag, Lock& lock) {
  ClockWheel& wheel = *source.wheel;
  popped_.resize(kStepBudget);
  // The steady wheel is moved ahead of the reading, so that a slot of many
  // starts has moved down before the first of them is due; in a round that
  // finds nothing due (woken to move starts, or by a request), kMoveAhead
  // further, so that the next wake-up for moving comes that much later. A
  // round with starts to run moves no further than the lead: its due starts
  // do not wait behind moves that are not needed yet.
  const std::int64_t until =
      !source.nanos
          ? source.reading
          : Quorin::Detail::SaturatingAdd(source.reading, wheel.HasDue(source.reading)
                                                              ? SteadyLead()
                                                              : SteadyLead() + kMoveAhead.count());
  for (;;) {
    wheel.Advance(until, kStepBudget);
    const std::size_t count = wheel.PopDue(source.reading, popped_.data(), kStepBudget);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t index = popped_[i];
      const TimerNode& node = parts_.slab.At(index);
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

const DueStart* DeliveryRound::RunnableBound() const noexcept {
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

void DeliveryRound::RunUnlocked(Completion& completion, ITimer::FinishReason reason,
                                const TimerCore* owner, Lock& lock) noexcept {
  parts_.callbacks.RunUnlocked(completion, reason, owner, running_, lock);
  ++delivered_;
}

void DeliveryRound::Fire(const DueStart& due, Lock& lock) noexcept {
  if (parts_.stopping.load(std::memory_order_relaxed)) return;
  // Cancelled, or taken by its timer's destructor, since it was found due.
  if (!parts_.removal.IsLiveStart(due.index, due.generation, due.sequence)) return;
  TimerSlab& slab = parts_.slab;
  TimerNode& node = slab.At(due.index);
  TimerCore* const owner = OwnerOf(node);
  if (owner->retiring) return;          // its destructor takes it
  if (!node.ClaimCompletion()) return;  // a Cancel won it
  UnlinkFrom(owner->pending, due.index, slab);
  Completion completion;
  completion.swap(node.completion);
  slab.Release(due.index);
  RunUnlocked(completion, ITimer::FinishReason::FirstOutcome, owner, lock);
}

void DeliveryRound::RunDueStarts(Lock& lock) {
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
      if (!more) return;
      continue;
    }
    due_.Sort();
    const DueStart* const bound = RunnableBound();
    while (!due_.Empty() && (bound == nullptr || !RunsBefore(*bound, due_.Front()))) {
      const DueStart due = due_.Front();
      due_.PopFront();
      --sources_[due.source].buffered;
      Fire(due, lock);
    }
  }
}

bool DeliveryRound::Run(Lock& lock) noexcept {
  const bool tookIn = parts_.intake.TakeIn(lock, kIntakePerRound) > 0;
  // The cancellations queued so far, in Cancel order, then the starts found
  // due, the latest first, in start order among equals. Each clock is read
  // once.
  CancelQueue& cancelled = parts_.cancelled;
  const Atomic<bool>& stopping = parts_.stopping;
  std::size_t cancellations = cancelled.Size();
  const bool tookRequests = tookIn || cancellations > 0;
  const std::int64_t steadyNow = WorkerWake::Now();
  const std::uint64_t steadyBefore = parts_.sequence.Next(std::memory_order_relaxed);
  parts_.repoll = false;
  if (!parts_.polled.Empty()) ReadPolledClocks(lock);
  for (; cancellations > 0 && !cancelled.Empty() && !stopping.load(std::memory_order_relaxed);
       --cancellations) {
    Completion completion;
    TimerCore* const owner = parts_.removal.PopCancelledForRound(completion);
    if (owner != nullptr) {
      RunUnlocked(completion, ITimer::FinishReason::SecondOutcome, owner, lock);
    }
  }
  sources_.clear();
  sources_.push_back(Source{&parts_.steady, steadyNow, true, true, 0, DueStart{}, steadyBefore});
  parts_.polled.ForEach([&](PolledClock& queue) {
    if (queue.readOk) {
      sources_.push_back(
          Source{&queue.wheel, queue.reading, false, true, 0, DueStart{}, queue.madeBefore});
    }
  });
  try {
    RunDueStarts(lock);
  } catch (...) {
    // Only the round's scratch lists can fail to grow.
    std::terminate();
  }
  due_.Clear();
  // Starts of this round's own, found due: back into their wheels (the heap
  // part, as their keys are due) for the next round.
  for (const DueStart& due : deferred_) {
    if (stopping.load(std::memory_order_relaxed)) break;
    if (!parts_.removal.IsLiveStart(due.index, due.generation, due.sequence)) continue;
    if (ClockWheel* const wheel =
            WheelOf(*OwnerOf(parts_.slab.At(due.index)), parts_.steady, parts_.polled)) {
      try {
        wheel->Insert(due.index);
      } catch (...) {
        std::terminate();
      }
    }
  }
  const bool again = !deferred_.empty();
  deferred_.clear();
  nextRead_ = parts_.polled.Empty() ? kMax
                                    : parts_.polled.NextRead(WorkerWake::Now(), pollInterval_,
                                                             parts_.alarm, released_);
  if (again) nextRead_ = std::min(nextRead_, WorkerWake::Now());
  if (!released_.empty()) {
    lock.unlock();
    released_.clear();
    lock.lock();
  }
  return tookRequests;
}

}  // namespace Quorin::Time::Service::Detail
