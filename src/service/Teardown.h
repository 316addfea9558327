// Teardown.h: the engine's teardown, with its state: a timer's Retire, the
// factory's Stop and drain, the loop's StopAndDrainLoop, and the list of
// live timers that the drain goes through.
//
// Private to the timer service. A timer's destructor (Retire) waits for a
// callback of that timer running on another thread, then completes the
// timer's cancelled starts (in Cancel order) and its pending ones (in start
// order) with SecondOutcome on the destroying thread, one at a time, so that
// such a callback may still cancel a sibling. The factory's drain, after
// Stop, does the same for every timer: cancelled starts first (in Cancel
// order), then pending ones in start order. It does not end while a Cancel
// that claimed a start may still have its request on the way, so no
// SecondOutcome ever runs inside Cancel. A loop's teardown first waits for a
// RunDue running on another thread to return.
//
// Threads: every call from any thread; each takes the engine's mutex, and
// lets it go around each callback it runs and while it waits.
//
// Notes:
//   - One drainer at a time: a late drain on another thread (a start or
//     cancel that raced with Stop) waits while a drain's callback runs.
//   - A callback may destroy its own timer: Retire then completes the rest
//     of that timer's starts on the callback's thread, without waiting for
//     itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "CallbackRunner.h"
#include "NodeLists.h"
#include "RequestIntake.h"
#include "StartRemoval.h"
#include "StartSequence.h"
#include "Sync.h"
#include "TimerCore.h"
#include "TimerSlab.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail {

class Teardown {
 public:
  using Lock = std::unique_lock<Mutex>;
  using Running = CallbackRunner::Running;
  using Completion = CallbackRunner::Completion;

  // The engine's parts that teardown reads and changes. References only; the
  // engine owns them all and outlives this.
  struct Parts {
    TimerSlab& slab;
    Mutex& mutex;
    RequestIntake& intake;
    CancelQueue& cancelled;
    const StartSequence& sequence;
    StartRemoval& removal;
    CallbackRunner& callbacks;
    WorkerWake& wake;
    Atomic<bool>& stopping;
    // The delivery round's running callback (DeliveryRound::RunningNow).
    const Running& roundRunning;
    // A loop's RunDue is under way, on driverThread. Under the mutex.
    const bool& delivering;
    const Atomic<std::thread::id>& driverThread;
  };

  // `loop`: the engine is driven by an application's loop (no worker to
  // wake at Stop).
  Teardown(const Parts& parts, bool loop) noexcept : parts_(parts), loop_(loop) {}

  // A timer's constructor: the drain finds its starts.
  void Register(TimerCore& owner);
  // A timer's destructor (see above); the timer leaves the drain's list.
  void Retire(TimerCore& owner) noexcept;
  // Makes the worker end and later starts complete at once.
  void Stop() noexcept;
  // After Stop and the worker's end: completes every pending and cancelled
  // start with SecondOutcome on the calling thread, cancelled ones first.
  void Drain() noexcept;
  // A loop's teardown: Stop, then waits until a RunDue on another thread
  // has returned (not one on this thread: a callback may tear down), then
  // drains on this thread.
  void StopAndDrainLoop() noexcept;
  // A start request was queued after Stop: the drain may be over already,
  // and then the start completes here.
  void AfterStop() noexcept;

 private:
  // The drain's list of pending starts, in start order.
  struct PendingStart {
    std::uint64_t sequence;
    std::uint32_t index;
    std::uint32_t generation;
  };

  void DrainLocked(Lock& lock) noexcept;
  void ListPending(std::vector<PendingStart>& order) const;
  // The next start of `order` from `next` on that is still pending, taken.
  TimerCore* TakeListed(const std::vector<PendingStart>& order, std::size_t& next,
                        Completion& completion) noexcept;
  // Whether a Cancel may have claimed a start and not yet pushed its
  // request: the drain waits for it (DrainLocked). After TakeInAll.
  bool CancelsOnTheWay() const noexcept;
  // Whether a callback of `owner` runs on another thread now.
  bool RunningElsewhere(const TimerCore& owner) const noexcept;

  Parts parts_;
  const bool loop_;
  // Under the engine's mutex:
  TimerCore* cores_ = nullptr;  // every live timer, through TimerCore's links
  Running drainer_;             // the drain's running callback
  bool drained_ = false;        // the factory's drain has run
};

}  // namespace Quorin::Time::Service::Detail
