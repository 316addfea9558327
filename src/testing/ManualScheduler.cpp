#include "ManualScheduler.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include "../core/Saturating.h"
#include "TimerIdSpace.h"
#include "TimerIds.h"

namespace Quorin::Time::Testing::Detail {

namespace {

using Reason = ITimer::FinishReason;
using Quorin::Detail::TimerIdSpace;

// The shared queue keys of the library's own clock classes: every SteadyClock
// reads the same counter, and every SystemClock the same wall clock.
const char kSteadyClocks = 0;
const char kSystemClocks = 0;

const void* ClockKeyOf(const IClock& clock) noexcept {
  const std::type_info& type = typeid(clock);
  if (type == typeid(SteadyClock)) return &kSteadyClocks;
  if (type == typeid(SystemClock)) return &kSystemClocks;
  return &clock;
}

bool Belongs(const void* owner, const void* startOwner) noexcept {
  return owner == nullptr || owner == startOwner;
}

}  // namespace

// Puts back, when a callback's exception leaves a round, the starts that the
// round took but did not run.
class ManualScheduler::RoundGuard {
 public:
  RoundGuard(ManualScheduler& scheduler, const std::vector<Ticket>& round) noexcept
      : scheduler_(scheduler), round_(round) {}
  RoundGuard(const RoundGuard&) = delete;
  RoundGuard& operator=(const RoundGuard&) = delete;
  ~RoundGuard() {
    for (; next < round_.size(); ++next) scheduler_.Restore(round_[next]);
  }

  std::size_t next = 0;  // the first ticket not yet run

 private:
  ManualScheduler& scheduler_;
  const std::vector<Ticket>& round_;
};

// Records the callbacks that this thread is about to run, for the
// destructors that wait for them: Begin, lock held, for each as it is taken
// (all of a claim before the first runs, in the order they will run); Done
// as each returns. Those not done end at destruction.
class ManualScheduler::RunningGuard {
 public:
  explicit RunningGuard(ManualScheduler& scheduler) noexcept : scheduler_(scheduler) {}
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() {
    while (!owners_.empty()) Done(owners_.back());
  }

  // Makes room for `count` more records, so that Begin cannot fail.
  void Reserve(std::size_t count) {
    scheduler_.running_.reserve(scheduler_.running_.size() + count);
    owners_.reserve(owners_.size() + count);
  }
  // Records a callback of `owner`. Lock held, Reserve called. Records are
  // added in reverse order of running, so that the next to end is nearest
  // the back: call Begin last to first.
  void Begin(const void* owner) noexcept {
    scheduler_.running_.push_back({owner, std::this_thread::get_id()});
    owners_.push_back(owner);
  }
  // A callback of `owner` begun here has returned.
  void Done(const void* owner) noexcept {
    // Records of one owner on one thread stand for each other.
    owners_.erase(std::next(std::find(owners_.rbegin(), owners_.rend(), owner)).base());
    const auto self = std::this_thread::get_id();
    const std::lock_guard<std::mutex> lock(scheduler_.mutex_);
    auto& running = scheduler_.running_;
    const auto found = std::find_if(running.rbegin(), running.rend(), [&](const Running& entry) {
      return entry.owner == owner && entry.thread == self;
    });
    running.erase(std::next(found).base());
    if (scheduler_.waiters_ != 0) scheduler_.callbackEnded_.notify_all();
  }

 private:
  ManualScheduler& scheduler_;
  std::vector<const void*> owners_;  // not yet done, last to run first
};

ManualScheduler::ManualScheduler(TimePoint steadyStart, TimePoint systemStart) noexcept
    : steady_(steadyStart), system_(systemStart) {}

ManualScheduler::~ManualScheduler() = default;

TimerId* ManualScheduler::Add(const void* owner, std::shared_ptr<IClock> clock, TimePoint due,
                              ITimer::CompletionCallback completion) {
  // Built outside the lock, so that a failed insertion destroys it unlocked.
  const ClockKey clockKey = ClockKeyOf(*clock);
  auto start = std::make_unique<Start>(Start{0, owner, std::move(clock), clockKey,
                                             QueueKey{due.time_since_epoch().count(), 0}, 0,
                                             State::kWaiting, std::move(completion)});
  TimerIdSpace& ids = TimerIds();
  std::uintptr_t id = ids.Acquire();
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      // Ids never meet where the counter cannot wrap, except after a test
      // has moved it; then the colliding value is passed over.
      while (starts_.count(id) != 0) id = ids.Acquire();
      start->id = id;
      start->key.sequence = nextSequence_;
      // An empty owner list or queue left by a failure is harmless.
      owners_.try_emplace(owner);
      const auto slot = starts_.try_emplace(id).first;
      try {
        queues_[clockKey].emplace(start->key, id);
      } catch (...) {
        starts_.erase(slot);
        throw;
      }
      Link(*start);
      slot->second = std::move(start);
      ++nextSequence_;
      ++pending_;
      return TimerIdSpace::ToId(id);
    }
  } catch (...) {
    ids.Release(id);
    throw;
  }
  // The factory is gone: nothing will ever advance this start.
  ids.Release(id);
  Complete(*start, Reason::SecondOutcome);
  return TimerIdSpace::ToId(id);
}

std::size_t ManualScheduler::Advance(Duration step) {
  if (step < Duration::zero()) {
    throw std::invalid_argument("ManualTimerFactory::Advance: negative step " +
                                std::to_string(step.count()) + " us; time never goes back");
  }
  {
    // Two Advance calls check and move the clocks one after the other, so
    // that the one that throws has changed nothing.
    const std::lock_guard<std::mutex> lock(advanceMutex_);
    if (!Quorin::Detail::SumFits(steady_.Now().time_since_epoch().count(), step.count()) ||
        !Quorin::Detail::SumFits(system_.Now().time_since_epoch().count(), step.count())) {
      throw std::overflow_error("ManualTimerFactory::Advance: a step of " +
                                std::to_string(step.count()) +
                                " us would take a clock past TimePoint::max()");
    }
    steady_.Advance(step);
    system_.Advance(step);
  }
  return RunRounds();
}

std::size_t ManualScheduler::RunUntilIdle() {
  return RunRounds();
}

std::size_t ManualScheduler::RunRounds() {
  std::size_t ran = 0;
  for (;;) {
    const std::vector<Ticket> round = CollectRound();
    if (round.empty()) return ran;
    RoundGuard guard(*this, round);
    while (guard.next < round.size()) {
      // Counted as taken before it runs: a start whose callback throws has
      // completed and is not put back.
      const Ticket& ticket = round[guard.next++];
      if (Deliver(ticket)) ++ran;
    }
  }
}

std::vector<ManualScheduler::Ticket> ManualScheduler::CollectRound() {
  // Each clock is read once, with the lock released: a clock of the user's
  // may do anything in Now. The copies keep the clocks alive meanwhile.
  std::vector<std::pair<ClockKey, std::shared_ptr<IClock>>> clocks;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (it->second.empty()) {
        it = queues_.erase(it);  // left by a failed Add
        continue;
      }
      clocks.emplace_back(it->first, starts_.at(it->second.begin()->second)->clock);
      ++it;
    }
    if (clocks.empty() && cancelled_.empty()) return {};
  }
  std::vector<std::pair<ClockKey, std::int64_t>> readings;
  readings.reserve(clocks.size());
  for (const auto& [key, clock] : clocks) {
    readings.emplace_back(key, clock->Now().time_since_epoch().count());
  }

  struct Due {
    std::uint64_t lateness;
    std::uint64_t sequence;
    std::uintptr_t id;
  };
  std::vector<Ticket> round;
  std::vector<Due> due;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Everything that can fail comes before the first change.
  std::size_t dueCount = 0;
  for (const auto& [key, reading] : readings) {
    const auto queue = queues_.find(key);
    if (queue == queues_.end()) continue;
    const auto end = queue->second.upper_bound(QueueKey{reading, UINT64_MAX});
    dueCount += static_cast<std::size_t>(std::distance(queue->second.begin(), end));
  }
  round.reserve(cancelled_.size() + dueCount);
  due.reserve(dueCount);

  for (const auto& [order, id] : cancelled_) {
    Start& start = *starts_.at(id);
    start.state = State::kHanded;
    round.push_back(Ticket{id, start.key.sequence, State::kHanded});
  }
  cancelled_.clear();

  // A start added since the clocks were read may be taken too, if it is due
  // by the reading; a clock whose queue is new waits for the next round.
  for (const auto& [key, reading] : readings) {
    const auto queue = queues_.find(key);
    if (queue == queues_.end()) continue;
    const auto end = queue->second.upper_bound(QueueKey{reading, UINT64_MAX});
    for (auto it = queue->second.begin(); it != end; ++it) {
      starts_.at(it->second)->state = State::kCollected;
      // Exact: the difference is non-negative and below 2^64.
      const std::uint64_t lateness =
          static_cast<std::uint64_t>(reading) - static_cast<std::uint64_t>(it->first.due);
      due.push_back(Due{lateness, it->first.sequence, it->second});
    }
    queue->second.erase(queue->second.begin(), end);
    if (queue->second.empty()) queues_.erase(queue);
  }
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.lateness != b.lateness ? a.lateness > b.lateness : a.sequence < b.sequence;
  });
  for (const Due& entry : due) round.push_back(Ticket{entry.id, entry.sequence, State::kCollected});
  return round;
}

bool ManualScheduler::Deliver(const Ticket& ticket) {
  // Declared first, so that the start (and its callback's captures) is
  // destroyed before the record of its running ends.
  RunningGuard running(*this);
  std::unique_ptr<Start> start;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = starts_.find(ticket.id);
    // Gone, or taken since by a Cancel, a destructor or another round.
    if (found == starts_.end() || found->second->key.sequence != ticket.sequence ||
        found->second->state != ticket.state) {
      return false;
    }
    running.Reserve(1);
    running.Begin(found->second->owner);
    start = Remove(found);
    if (ticket.state == State::kCollected) --pending_;
  }
  TimerIds().Release(ticket.id);
  Complete(*start,
           ticket.state == State::kCollected ? Reason::FirstOutcome : Reason::SecondOutcome);
  start.reset();
  return true;
}

void ManualScheduler::Restore(const Ticket& ticket) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = starts_.find(ticket.id);
  if (found == starts_.end() || found->second->key.sequence != ticket.sequence ||
      found->second->state != ticket.state) {
    return;
  }
  Start& start = *found->second;
  if (ticket.state == State::kCollected) {
    start.state = State::kWaiting;
    queues_[start.clockKey].emplace(start.key, ticket.id);
  } else {
    start.state = State::kCancelled;
    cancelled_.emplace(start.cancelOrder, ticket.id);
  }
}

void ManualScheduler::Unqueue(const Start& start) noexcept {
  const auto queue = queues_.find(start.clockKey);
  queue->second.erase(start.key);
  if (queue->second.empty()) queues_.erase(queue);
}

void ManualScheduler::Complete(Start& start, ITimer::FinishReason reason) {
  if (start.completion) start.completion(reason);
}

bool ManualScheduler::Cancel(const void* owner, const TimerId* id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = starts_.find(TimerIdSpace::ValueOf(id));
  if (found == starts_.end() || !Belongs(owner, found->second->owner)) return false;
  Start& start = *found->second;
  if (!IsPendingState(start.state)) return false;
  if (start.state == State::kClaimed) {
    // A destructor completes it; it now goes first, as a cancelled start.
    released_.emplace(nextCancelOrder_, found->first);
    start.state = State::kReleased;
  } else {
    cancelled_.emplace(nextCancelOrder_, found->first);
    if (start.state == State::kWaiting) Unqueue(start);
    start.state = State::kCancelled;
  }
  start.cancelOrder = nextCancelOrder_++;
  --pending_;
  return true;
}

bool ManualScheduler::IsPending(const void* owner, const TimerId* id) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = starts_.find(TimerIdSpace::ValueOf(id));
  return found != starts_.end() && Belongs(owner, found->second->owner) &&
         IsPendingState(found->second->state);
}

std::size_t ManualScheduler::PendingCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

std::vector<std::uintptr_t> ManualScheduler::Claim(const void* owner, std::uint64_t claimant,
                                                   RunningGuard& running) {
  struct Order {
    bool pending;
    std::uint64_t rank;
    std::uintptr_t id;
  };
  std::vector<Order> order;
  const auto self = std::this_thread::get_id();
  const auto add = [&order, owner, self](const Start& start) {
    // Claimed by another teardown, unless a timer's destructor takes over
    // its own starts from one that runs on this thread (and is waiting for
    // the callback that destroys the timer).
    if ((start.state == State::kClaimed || start.state == State::kReleased) &&
        (owner == nullptr || start.claimThread != self)) {
      return;
    }
    const bool pending = IsPendingState(start.state);
    order.push_back(Order{pending, pending ? start.key.sequence : start.cancelOrder, start.id});
  };
  if (owner == nullptr) {
    order.reserve(starts_.size());
    for (const auto& entry : starts_) add(*entry.second);
  } else if (const auto list = owners_.find(owner); list != owners_.end()) {
    for (const Start* start = list->second.first; start != nullptr; start = start->ownerNext) {
      add(*start);
    }
  }
  std::sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    return a.pending != b.pending ? b.pending : a.rank < b.rank;
  });
  std::vector<std::uintptr_t> claimed;
  claimed.reserve(order.size());
  running.Reserve(order.size());
  // Nothing fails from here on.
  for (const Order& entry : order) {
    Start& start = *starts_.find(entry.id)->second;
    if (start.state == State::kWaiting) Unqueue(start);
    if (start.state == State::kCancelled) cancelled_.erase(start.cancelOrder);
    // Taken over, and cancelled since the other claim: in Cancel order here.
    if (start.state == State::kReleased) released_.erase(start.cancelOrder);
    start.state = entry.pending ? State::kClaimed : State::kReleased;
    start.claimant = claimant;
    start.claimThread = self;
    claimed.push_back(entry.id);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    running.Begin(starts_.find(it->id)->second->owner);
  }
  return claimed;
}

std::unique_ptr<ManualScheduler::Start> ManualScheduler::TakeClaimed(
    std::uint64_t claimant, const std::vector<std::uintptr_t>& claimed, std::size_t queued,
    std::size_t& next) noexcept {
  // Cancelled before the claim: first. Claimed as released, so only a
  // timer's destructor taking them over removes them instead.
  while (next < queued) {
    const auto found = starts_.find(claimed[next++]);
    if (found != starts_.end() && found->second->claimant == claimant) return Remove(found);
  }
  // Cancelled since the claim: next, in Cancel order.
  for (auto it = released_.begin(); it != released_.end(); ++it) {
    const auto found = starts_.find(it->second);
    if (found->second->claimant != claimant) continue;
    released_.erase(it);
    return Remove(found);
  }
  while (next < claimed.size()) {
    // Claimed for this run; gone if taken above, or taken over.
    const auto found = starts_.find(claimed[next++]);
    if (found == starts_.end() || found->second->claimant != claimant) continue;
    if (found->second->state == State::kClaimed) --pending_;
    return Remove(found);
  }
  return nullptr;
}

void ManualScheduler::Link(Start& start) noexcept {
  OwnerList& list = owners_.find(start.owner)->second;
  start.ownerPrevious = list.last;
  start.ownerNext = nullptr;
  (list.last != nullptr ? list.last->ownerNext : list.first) = &start;
  list.last = &start;
}

std::unique_ptr<ManualScheduler::Start> ManualScheduler::Remove(Starts::iterator found) noexcept {
  std::unique_ptr<Start> start = std::move(found->second);
  starts_.erase(found);
  const auto list = owners_.find(start->owner);
  (start->ownerPrevious != nullptr ? start->ownerPrevious->ownerNext : list->second.first) =
      start->ownerNext;
  (start->ownerNext != nullptr ? start->ownerNext->ownerPrevious : list->second.last) =
      start->ownerPrevious;
  if (list->second.first == nullptr) owners_.erase(list);
  return start;
}

bool ManualScheduler::RunsElsewhere(const void* owner) const noexcept {
  const auto self = std::this_thread::get_id();
  return std::any_of(running_.begin(), running_.end(), [&](const Running& entry) {
    return entry.thread != self && Belongs(owner, entry.owner);
  });
}

void ManualScheduler::Drain(const void* owner) noexcept {
  TimerIdSpace& ids = TimerIds();
  for (;;) {
    RunningGuard running(*this);
    std::vector<std::uintptr_t> claimed;
    std::size_t queued = 0;      // how many of them were cancelled
    std::uint64_t claimant = 0;  // this run's mark on its starts
    {
      std::unique_lock<std::mutex> lock(mutex_);
      claimant = ++nextClaimant_;
      claimed = Claim(owner, claimant, running);
      // Claim puts the cancelled ones first, and marks them released.
      while (queued < claimed.size() &&
             starts_.find(claimed[queued])->second->state == State::kReleased) {
        ++queued;
      }
      if (claimed.empty()) {
        if (!RunsElsewhere(owner)) return;
        // A callback that is running elsewhere may still start or cancel:
        // wait for it, then look again.
        ++waiters_;
        callbackEnded_.wait(lock, [&] { return !RunsElsewhere(owner); });
        --waiters_;
        continue;
      }
    }
    // One at a time: until its callback begins, each stays pending (or
    // cancelled) for Cancel and IsPending.
    std::size_t next = 0;
    for (;;) {
      std::unique_ptr<Start> start;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        start = TakeClaimed(claimant, claimed, queued, next);
      }
      if (!start) break;
      ids.Release(start->id);
      Complete(*start, Reason::SecondOutcome);
      const void* const startOwner = start->owner;
      start.reset();
      running.Done(startOwner);
    }
  }
}

void ManualScheduler::CompleteAllOf(const void* owner) noexcept {
  Drain(owner);
}

void ManualScheduler::Close() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  Drain(nullptr);
}

}  // namespace Quorin::Time::Testing::Detail
