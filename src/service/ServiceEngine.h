// ServiceEngine.h: the state behind ThreadTimerFactory and the calls that
// other threads make on it (start, cancel, is-pending, a timer's teardown,
// the factory's stop and drain). The worker's side is in WorkerLoop.cpp.
//
// Private to the timer service. Parts, each in its own file:
//   - TimerSlab / TimerNode / SlabId: one node per start, from a slab shared
//     by every factory; the id packs the node's index and generation, so it
//     is checked in O(1) without a hash table and without reading memory the
//     id merely claims. Cancel and expiry race in one compare-and-swap on the
//     node's state word, so Cancel is true exactly when the callback has not
//     begun. IsPending takes no lock.
//   - TimerWheel: the queue of one clock's starts (the steady clock in
//     nanoseconds, about 1 ms per slot; each polled clock in microseconds).
//     O(1) start and cancel; exact keys near the horizon, so nothing fires
//     early or loses precision.
//   - NodeLists: a timer's own pending and cancelled starts, and the
//     factory's queue of cancellations in Cancel order, all intrusive.
//   - PolledClocks: the clocks that the worker reads, and when.
//   - DueStarts: the merge of the round's due starts by lateness.
//   - WorkerWake / WallClockAlarm: the worker sleeps until the earliest
//     deadline, and a request signals it only if it must act sooner.
//
// One mutex guards the queues and the lists; it is held for bounded work:
// a start or a cancel is O(1) under it, and the worker moves and collects at
// most kStepBudget starts per hold. No callback runs with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/service/ThreadTimerFactory.h>

#include "DueStarts.h"
#include "NodeLists.h"
#include "PolledClocks.h"
#include "TimerCore.h"
#include "TimerSlab.h"
#include "WallClockAlarm.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail {

class ServiceEngine {
 public:
  using Completion = ITimer::CompletionCallback;
  using Options = ThreadTimerFactory::Options;

  // Starts moved or collected per hold of the lock by the worker.
  static constexpr std::size_t kStepBudget = 256;
  // How long a SecondOutcome may wait in the queue before the worker looks at
  // it, so that a churn of cancels shares wake-ups: after a round that ran
  // SecondOutcomes the worker looks again within this delay by itself, and
  // the cancels meanwhile need no signal.
  static constexpr std::chrono::milliseconds kCancelDelay{1};

  explicit ServiceEngine(Options options);
  ServiceEngine(const ServiceEngine&) = delete;
  ServiceEngine& operator=(const ServiceEngine&) = delete;
  ~ServiceEngine();

  // A timer's constructor: the factory's drain finds its starts.
  void Register(TimerCore& owner);

  TimerId* StartDeadline(TimerCore& owner, const TimePoint& deadline, Completion& completion);
  TimerId* StartDuration(TimerCore& owner, const Duration& duration, Completion& completion);
  bool Cancel(TimerCore& owner, const TimerId* id);
  bool IsPending(const TimerCore& owner, const TimerId* id) const noexcept;
  // A timer's destructor: waits for a callback of `owner` that runs on
  // another thread, then completes its cancelled starts (in Cancel order) and
  // its pending ones (in start order) with SecondOutcome on this thread, one
  // at a time, so that such a callback may still cancel a sibling.
  void Retire(TimerCore& owner) noexcept;

  // The worker's loop (WorkerLoop.cpp); returns once Stop has been called.
  void Run() noexcept;
  // Makes the worker end and later starts complete at once.
  void Stop() noexcept;
  // After Stop: completes every pending and cancelled start with
  // SecondOutcome on the calling thread, cancelled ones first.
  void Drain() noexcept;

 private:
  using Lock = std::unique_lock<std::mutex>;
  // Who runs a callback of which timer right now, outside the lock.
  struct Running {
    const TimerCore* owner = nullptr;
    std::thread::id thread;
  };

  TimerId* Enqueue(TimerCore& owner, std::int64_t key, Completion& completion);
  ClockWheel* WheelOf(const TimerCore& owner) noexcept;
  static TimerCore* OwnerOf(const TimerNode& node) noexcept;
  // Whether node `index` is still the start (generation, sequence) found
  // earlier and pending.
  bool IsLiveStart(std::uint32_t index, std::uint32_t generation,
                   std::uint64_t sequence) const noexcept;
  // Take a start's completion and let its node go; the caller runs it.
  Completion TakePending(TimerCore& owner, std::uint32_t index) noexcept;
  Completion TakeCancelled(TimerCore& owner, std::uint32_t index) noexcept;
  // The oldest cancellation's owner and completion, or null for a shell or
  // (when `leaveRetiring`) for a start its timer's destructor will take.
  TimerCore* PopCancelled(Completion& completion, bool leaveRetiring) noexcept;
  bool RunningElsewhere(const TimerCore& owner) const noexcept;
  void Invoke(Completion& completion, ITimer::FinishReason reason) noexcept;
  void RunUnlocked(Completion& completion, ITimer::FinishReason reason, const TimerCore* owner,
                   Running& runner, Lock& lock) noexcept;

  // The worker's side (WorkerLoop.cpp).
  bool DeliverRound(Lock& lock) noexcept;
  void ReadPolledClocks(Lock& lock) noexcept;
  void CollectDue(ClockWheel& wheel, std::int64_t reading, bool nanos, Lock& lock);
  std::int64_t NextWake() const noexcept;
  static void YieldLock(Lock& lock) noexcept;

  const Options options_;
  const std::chrono::microseconds pollInterval_;
  TimerSlab& slab_;
  mutable std::mutex mutex_;
  ClockWheel steady_;
  PolledClocks polled_;
  CancelQueue cancelled_;
  std::unordered_set<TimerCore*> cores_;
  WorkerWake wake_;
  WallClockAlarm alarm_;  // the worker's
  std::uint64_t nextSequence_ = 0;
  Running worker_;
  Running drainer_;
  std::condition_variable idle_;
  int idleWaiters_ = 0;
  bool stopping_ = false;
  bool repoll_ = false;  // a start on a polled clock since the last reading
  std::int64_t nextRead_;
  std::int64_t lingerUntil_ = 0;  // steady ns: look again by then for cancels
  // The worker's scratch.
  DueStarts due_;
  std::vector<std::uint32_t> popped_;
  PolledClocks::Snapshot snapshot_;
  std::vector<std::int64_t> readings_;
  std::vector<char> readOk_;
  std::vector<std::shared_ptr<IClock>> released_;
};

}  // namespace Quorin::Time::Service::Detail
