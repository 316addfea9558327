#include "ManualScheduler.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../core/Wrapping.h"

namespace Quorin::Time::Testing::Detail {

namespace {

using Reason = ITimer::FinishReason;

// Ids are opaque values, never dereferenced: the key cast to a pointer.
TimerId* IdOf(std::uintptr_t key) noexcept {
  return reinterpret_cast<TimerId*>(key);  // NOLINT(performance-no-int-to-ptr)
}
std::uintptr_t KeyOf(const TimerId* id) noexcept {
  return reinterpret_cast<std::uintptr_t>(id);
}

bool Belongs(const void* owner, const void* startOwner) noexcept {
  return owner == nullptr || owner == startOwner;
}

}  // namespace

ManualScheduler::ManualScheduler(TimePoint steadyStart, TimePoint systemStart) noexcept
    : steady_(steadyStart), system_(systemStart) {}

ManualScheduler::~ManualScheduler() = default;

TimerId* ManualScheduler::Add(const void* owner, std::shared_ptr<IClock> clock, TimePoint due,
                              ITimer::CompletionCallback completion) {
  // Built outside the lock, so that a failed insertion destroys it unlocked.
  Start start{owner, std::move(clock), due, std::move(completion)};
  Key key = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    key = nextKey_++;
    if (!closed_) {
      pending_.emplace(key, std::move(start));
      return IdOf(key);
    }
  }
  Complete(start, Reason::SecondOutcome);
  return IdOf(key);
}

std::size_t ManualScheduler::Advance(Duration step) {
  if (step < Duration::zero()) {
    throw std::invalid_argument("ManualTimerFactory::Advance: negative step " +
                                std::to_string(step.count()) + " us; time never goes back");
  }
  if (!Quorin::Detail::SumFits(steady_.Now().time_since_epoch().count(), step.count()) ||
      !Quorin::Detail::SumFits(system_.Now().time_since_epoch().count(), step.count())) {
    throw std::overflow_error("ManualTimerFactory::Advance: a step of " +
                              std::to_string(step.count()) +
                              " us would take a clock past TimePoint::max()");
  }
  steady_.Advance(step);
  system_.Advance(step);

  std::size_t completed = 0;
  for (Starts::node_type next = TakeNextDue(); !next.empty(); next = TakeNextDue()) {
    ++completed;
    Complete(next.mapped(), Reason::FirstOutcome);
  }
  return completed;
}

ManualScheduler::Starts::node_type ManualScheduler::TakeNextDue() {
  // Each distinct clock is read once, with the lock released: a clock of the
  // user's may do anything in Now. The copies keep the clocks alive meanwhile.
  std::vector<std::shared_ptr<IClock>> clocks;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : pending_) {
      const std::shared_ptr<IClock>& clock = entry.second.clock;
      if (std::find(clocks.begin(), clocks.end(), clock) == clocks.end()) clocks.push_back(clock);
    }
  }
  if (clocks.empty()) return {};
  std::vector<std::pair<const IClock*, TimePoint>> readings;
  readings.reserve(clocks.size());
  for (const auto& clock : clocks) readings.emplace_back(clock.get(), clock->Now());

  const std::lock_guard<std::mutex> lock(mutex_);
  auto next = pending_.end();
  std::uint64_t nextLateness = 0;
  // Visited in start order; only a strictly later lateness displaces the
  // first found, so ties go to the earliest start.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const auto reading = std::find_if(readings.begin(), readings.end(), [&](const auto& entry) {
      return entry.first == it->second.clock.get();
    });
    // A start added since the clocks were read waits for the next round.
    if (reading == readings.end() || reading->second < it->second.due) continue;
    // Exact: the difference is non-negative and below 2^64.
    const std::uint64_t lateness =
        static_cast<std::uint64_t>(reading->second.time_since_epoch().count()) -
        static_cast<std::uint64_t>(it->second.due.time_since_epoch().count());
    if (next == pending_.end() || lateness > nextLateness) {
      next = it;
      nextLateness = lateness;
    }
  }
  if (next == pending_.end()) return {};
  return pending_.extract(next);
}

void ManualScheduler::Complete(Start& start, ITimer::FinishReason reason) {
  if (start.completion) start.completion(reason);
}

void ManualScheduler::CancelAll(Starts& starts) noexcept {
  for (auto& [key, start] : starts) Complete(start, Reason::SecondOutcome);
}

bool ManualScheduler::Cancel(const void* owner, const TimerId* id) {
  Starts::node_type node;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(KeyOf(id));
    if (found == pending_.end() || !Belongs(owner, found->second.owner)) return false;
    node = pending_.extract(found);
  }
  Complete(node.mapped(), Reason::SecondOutcome);
  return true;
}

bool ManualScheduler::IsPending(const void* owner, const TimerId* id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = pending_.find(KeyOf(id));
  return found != pending_.end() && Belongs(owner, found->second.owner);
}

std::size_t ManualScheduler::PendingCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void ManualScheduler::CompleteAllOf(const void* owner) noexcept {
  // Moving nodes between maps allocates nothing, so this cannot fail.
  Starts taken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto here = it++;
      if (here->second.owner == owner) taken.insert(pending_.extract(here));
    }
  }
  CancelAll(taken);
}

void ManualScheduler::Close() noexcept {
  Starts taken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    taken.swap(pending_);
  }
  CancelAll(taken);
}

}  // namespace Quorin::Time::Testing::Detail
