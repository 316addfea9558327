// polling_timer.h: an application's own timer, completed by whoever polls its
// factory. The demo custom_timer.cpp polls it from its main loop; the
// conformance suite checks it against the library's timer contract
// (tests/conformance).
//
// PollingFactory hands out PollingTimers, each a deadline timer and a
// duration timer at once (a duration counts from its clock's Now at Start).
// Nothing happens by itself: PollingFactory::Poll delivers, on the calling
// thread, what is due or cancelled.
//
// How it keeps the contract:
//   - Every start lives in one table of the factory's PollingScheduler, under
//     one lock. Whoever takes a start out of the table completes it, after
//     releasing the lock: so each start completes exactly once, and callbacks
//     may start, cancel and destroy timers or destroy the factory.
//   - Cancel takes the start out of the table and queues its SecondOutcome;
//     Poll delivers it. Cancel never runs a callback.
//   - Poll runs rounds: first the SecondOutcomes queued before the round, in
//     the order of their Cancels; then the starts found due, furthest past its
//     due time first, ties in start order. Each clock is read once per round;
//     every SteadyClock counts as one clock, and so does every SystemClock. A
//     due start that an earlier callback of the round cancelled is skipped.
//   - A timer's destructor (and the factory's) takes its starts and queued
//     SecondOutcomes out and completes them on the destroying thread, and
//     waits for its callbacks running on other threads. From inside one of
//     its own callbacks it does not wait for that one.
//   - Ids are numbers from a process-wide counter, never null and never
//     dereferenced: Cancel and IsPending look them up in the table.
//   - A timer that outlives its factory completes a new start at once with
//     SecondOutcome; Cancel and IsPending give false.
// Thread safety: every operation may be called from any thread. Clocks are
// read under the scheduler's lock, so a clock must not call into its timers.
#pragma once

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>
#include <time/Timer.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

namespace PollingExample {

using Quorin::Time::Duration;
using Quorin::Time::IClock;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Callback = ITimer::CompletionCallback;
using Reason = ITimer::FinishReason;

// The factory's state, shared with its timers so that they may outlive it.
class PollingScheduler {
  struct Start {
    std::uint64_t order;  // start order
    const void* owner;
    std::shared_ptr<IClock> clock;
    TimePoint due;
    Callback onComplete;
  };
  struct Queued {
    std::uint64_t order;  // Cancel order
    const void* owner;
    Callback onComplete;
  };
  struct Running {
    const void* owner;
    std::thread::id thread;
  };
  using Table = std::map<std::uintptr_t, Start>;

 public:
  // Adds a start of `owner` due when `clock` reads `due`; returns its id.
  // After Shutdown, completes it at once with SecondOutcome instead.
  TimerId* Add(const void* owner, std::shared_ptr<IClock> clock, TimePoint due,
               Callback onComplete) {
    const std::uintptr_t id = NextId();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!shutDown_) {
        pending_.emplace(id,
                         Start{nextOrder_++, owner, std::move(clock), due, std::move(onComplete)});
        return reinterpret_cast<TimerId*>(id);
      }
    }
    Run(onComplete, Reason::SecondOutcome);
    return reinterpret_cast<TimerId*>(id);
  }

  // Takes `owner`'s pending start `id` out and queues its SecondOutcome.
  bool Cancel(const void* owner, const TimerId* id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = Find(owner, id);
    if (it == pending_.end()) return false;
    queued_.push_back(Queued{nextQueued_++, owner, std::move(it->second.onComplete)});
    pending_.erase(it);
    return true;
  }

  bool IsPending(const void* owner, const TimerId* id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return Find(owner, id) != pending_.end();
  }

  // A timer's destructor: completes `owner`'s queued SecondOutcomes and
  // pending starts on this thread, after its callbacks running on other
  // threads have returned.
  void CompleteAllOf(const void* owner) { CompleteWhere(owner, false); }

  // The factory's destructor: the same for every timer; later starts complete
  // at once.
  void Shutdown() { CompleteWhere(nullptr, true); }

  // Delivers rounds until nothing is queued or due; returns how many
  // callbacks it ran.
  std::size_t Poll() {
    std::size_t ran = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::uint64_t queuedBefore = nextQueued_;
      const std::vector<std::uintptr_t> due = CollectDue();
      if (queued_.empty() && due.empty()) return ran;
      // The SecondOutcomes queued before the round that no destructor took.
      while (!queued_.empty() && queued_.front().order < queuedBefore) {
        Queued next = std::move(queued_.front());
        queued_.pop_front();
        ran += Deliver(lock, next.owner, next.onComplete, Reason::SecondOutcome);
      }
      for (const std::uintptr_t id : due) {
        const auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // cancelled or taken meanwhile
        const void* const owner = it->second.owner;
        Callback onComplete = std::move(it->second.onComplete);
        pending_.erase(it);
        ran += Deliver(lock, owner, onComplete, Reason::FirstOutcome);
      }
    }
  }

 private:
  static std::uintptr_t NextId() {
    static std::atomic<std::uintptr_t> last{0};
    std::uintptr_t id = 0;
    while (id == 0) id = ++last;  // never null, also after a wrap
    return id;
  }

  static void Run(Callback& onComplete, Reason reason) {
    if (onComplete) onComplete(reason);  // an empty callback has nothing to run
  }

  // `owner`'s pending start `id`, or end(). The id is looked up by value.
  Table::const_iterator Find(const void* owner, const TimerId* id) const {
    return FindIn(pending_, owner, id);
  }
  Table::iterator Find(const void* owner, const TimerId* id) { return FindIn(pending_, owner, id); }
  template <typename T>
  static decltype(std::declval<T&>().end()) FindIn(T& table, const void* owner, const TimerId* id) {
    const auto it = table.find(reinterpret_cast<std::uintptr_t>(id));
    return it != table.end() && it->second.owner == owner ? it : table.end();
  }

  // The ids of the starts due now, furthest past first, ties in start order.
  // Reads each clock once; the library's SteadyClocks count as one clock, and
  // so do its SystemClocks.
  std::vector<std::uintptr_t> CollectDue() const {
    std::map<const void*, TimePoint> readings;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uintptr_t>> due;
    for (const auto& [id, start] : pending_) {
      const IClock& clock = *start.clock;
      const bool shared = typeid(clock) == typeid(Quorin::Time::SteadyClock) ||
                          typeid(clock) == typeid(Quorin::Time::SystemClock);
      const void* const key = shared ? static_cast<const void*>(&typeid(clock)) : &clock;
      const auto reading = readings.try_emplace(key, TimePoint{});
      if (reading.second) reading.first->second = clock.Now();
      const TimePoint now = reading.first->second;
      if (start.due > now) continue;
      // now >= due, so the difference fits unsigned 64 bits exactly.
      const std::uint64_t late = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                                 static_cast<std::uint64_t>(start.due.time_since_epoch().count());
      due.emplace_back(~late, start.order, id);  // furthest past first
    }
    std::sort(due.begin(), due.end());
    std::vector<std::uintptr_t> ids;
    ids.reserve(due.size());
    for (const auto& entry : due) ids.push_back(std::get<2>(entry));
    return ids;
  }

  // Runs one callback of `owner` without the lock, marked as running.
  std::size_t Deliver(std::unique_lock<std::mutex>& lock, const void* owner, Callback& onComplete,
                      Reason reason) {
    const auto running =
        running_.insert(running_.end(), Running{owner, std::this_thread::get_id()});
    lock.unlock();
    Run(onComplete, reason);
    lock.lock();
    running_.erase(running);
    finished_.notify_all();
    return 1;
  }

  // Completes `owner`'s queued SecondOutcomes (all, for null), in Cancel
  // order, and its pending starts on this thread, one at a time, each after
  // its callbacks running on other threads have returned: until its callback
  // runs, each start stays pending, so that a callback run meanwhile may
  // still cancel it.
  void CompleteWhere(const void* owner, bool shutDown) {
    const auto matches = [owner](const void* other) { return owner == nullptr || owner == other; };
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutDown) shutDown_ = true;
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
      // Also before each: a Poll elsewhere may have begun one of the starts
      // while the last one ran.
      finished_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(), [&](const Running& running) {
          return matches(running.owner) && running.thread != self;
        });
      });
      Callback onComplete;
      const auto queued = std::find_if(queued_.begin(), queued_.end(),
                                       [&](const Queued& entry) { return matches(entry.owner); });
      if (queued != queued_.end()) {
        onComplete = std::move(queued->onComplete);
        queued_.erase(queued);
      } else {
        const auto pending = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) {
          return matches(entry.second.owner);
        });
        if (pending == pending_.end()) return;
        onComplete = std::move(pending->second.onComplete);
        pending_.erase(pending);
      }
      lock.unlock();
      Run(onComplete, Reason::SecondOutcome);
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable finished_;  // a callback has returned
  Table pending_;
  std::deque<Queued> queued_;   // SecondOutcomes of Cancel, in order
  std::list<Running> running_;  // callbacks running now
  std::uint64_t nextQueued_ = 0;
  std::uint64_t nextOrder_ = 0;
  bool shutDown_ = false;
};

// A deadline timer and a duration timer at once, on one clock.
class PollingTimer final : public Quorin::Time::IDeadlineTimer,
                           public Quorin::Time::IDurationTimer {
 public:
  PollingTimer(std::shared_ptr<PollingScheduler> scheduler, std::shared_ptr<IClock> clock)
      : scheduler_(std::move(scheduler)), clock_(std::move(clock)) {}
  PollingTimer(const PollingTimer&) = delete;
  PollingTimer& operator=(const PollingTimer&) = delete;
  ~PollingTimer() override { scheduler_->CompleteAllOf(this); }

  using IDeadlineTimer::Start;
  using IDurationTimer::Start;

  const IClock& Clock() const { return *clock_; }

  TimerId* StartWithReason(const TimePoint& deadline, Callback onComplete) override {
    return scheduler_->Add(this, clock_, deadline, std::move(onComplete));
  }
  TimerId* StartWithReason(const Duration& duration, Callback onComplete) override {
    return StartWithReason(SaturatingAdd(clock_->Now(), duration), std::move(onComplete));
  }
  bool Cancel(TimerId* id) override { return scheduler_->Cancel(this, id); }
  bool IsPending(const TimerId* id) const override { return scheduler_->IsPending(this, id); }

 private:
  // `time` + `step`, held at the ends of the range instead of overflowing.
  static TimePoint SaturatingAdd(TimePoint time, Duration step) {
    const std::int64_t t = time.time_since_epoch().count();
    const std::int64_t s = step.count();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (s > 0 && t > kMax - s) return TimePoint::max();
    if (s < 0 && t < kMin - s) return TimePoint::min();
    return TimePoint(Duration(t + s));
  }

  std::shared_ptr<PollingScheduler> scheduler_;
  std::shared_ptr<IClock> clock_;  // kept: the creator's copy is released
};

// The application's factory: its timers complete when Poll finds them due.
// Its clocks are ClockFactory's, unless a derived class overrides the
// creators; duration timers count on CreateSteadyClock's clock.
class PollingFactory : public Quorin::Time::Factory {
 public:
  PollingFactory() = default;
  PollingFactory(const PollingFactory&) = delete;
  PollingFactory& operator=(const PollingFactory&) = delete;
  // Completes every pending start with SecondOutcome, on this thread.
  ~PollingFactory() override { scheduler_->Shutdown(); }

  std::shared_ptr<Quorin::Time::IDurationTimer> CreateDurationTimer() override {
    return std::make_shared<PollingTimer>(scheduler_, CreateSteadyClock());
  }
  std::shared_ptr<Quorin::Time::IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) override {
    return std::make_shared<PollingTimer>(scheduler_, clock);
  }

  // Delivers what is cancelled or due, on this thread; returns how many
  // callbacks ran.
  std::size_t Poll() {
    const std::shared_ptr<PollingScheduler> keep = scheduler_;  // a callback may destroy *this
    return keep->Poll();
  }

 private:
  std::shared_ptr<PollingScheduler> scheduler_ = std::make_shared<PollingScheduler>();
};

}  // namespace PollingExample
