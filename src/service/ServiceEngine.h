// ServiceEngine.h: the state behind both factories of the service and the
// calls that other threads make on it (start, cancel, is-pending, a timer's
// teardown, the factory's stop and drain). The drivers (the worker's Run, a
// loop's RunDue and TimeUntilDue) are in EngineDrivers.cpp; the delivery
// round (DeliveryRound.*), teardown (Teardown.*) and the intake of requests
// (RequestIntake.*) are classes with their own state that the engine
// composes; the design notes are in README.md.
//
// Private to the timer service. Parts, each in its own file:
//   - TimerSlab / TimerNode / SlabId: one node per start, from a slab shared
//     by every factory; the id packs the node's index and generation, so it
//     is checked in O(1) without a hash table and without reading memory the
//     id merely claims. Cancel and expiry race in one compare-and-swap on the
//     node's state word, so Cancel is true exactly when the callback has not
//     begun. IsPending takes no lock.
//   - RequestQueue: a start on the steady clock (not due within kNearBy),
//     every start made on a loop's loop thread, and every Cancel hand their
//     node to the driver through a lock-free queue (one for starts, one for
//     cancels), a bounded ring; neither takes the engine's mutex or waits
//     for the driver while its queue has room (kBacklogBound, MakeRoom).
//   - TimerWheel: the queue of one clock's starts (the steady clock in
//     nanoseconds, about 1 ms per slot; each polled clock in microseconds).
//     O(1) start and cancel; exact keys near the horizon, so nothing fires
//     early or loses precision.
//   - NodeLists: a timer's own pending and cancelled starts, and the
//     factory's queue of cancellations in Cancel order, all intrusive.
//   - PolledClocks: the clocks that the worker reads, and when.
//   - DeliveryRound / DueStarts: the round that runs the cancellations and
//     the due starts, merged across clocks by lateness.
//   - Teardown: a timer's destructor, Stop and the factory's drain.
//   - CallbackRunner / StartRemoval: what the round and teardown share: a
//     callback run without the mutex, a start taken out of the lists.
//   - WorkerWake / WallClockAlarm: the worker sleeps until the earliest
//     deadline, and a request signals it only if it must act sooner.
//
// One mutex guards the wheels and the lists. Whoever holds it may take in
// the queued requests (the worker, a timer's destructor, the drain, a start
// on a polled clock, a caller over the backlog's bound); it is held for
// bounded work: the worker takes in, moves and collects at most kStepBudget
// starts per hold. No callback runs with it held. Starts on polled clocks
// (rare in a server) and steady starts due within kNearBy take the mutex and
// go into their wheel directly, after taking in the requests queued before
// them, so that start order is kept and a backlog of queued requests (at most
// kBacklogBound in each queue) never makes a start that is due soon late on
// the worker. On a loop's loop thread every start is queued: the loop takes
// its requests in before it runs anything, and its thread takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/service/ThreadTimerFactory.h>

#include "CallbackRunner.h"
#include "DeliveryRound.h"
#include "NodeLists.h"
#include "PolledClocks.h"
#include "RequestIntake.h"
#include "RequestQueue.h"
#include "StartRemoval.h"
#include "StartSequence.h"
#include "Sync.h"
#include "Teardown.h"
#include "TimerCore.h"
#include "TimerSlab.h"
#include "WallClockAlarm.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail {

class ServiceEngine {
 public:
  using Completion = ITimer::CompletionCallback;
  struct Options {
    std::chrono::microseconds pollInterval = ThreadTimerFactory::Options::kDefaultPollInterval;
    std::function<void(std::exception_ptr)> onCallbackException;
    // Who drives the engine: false, the service's own worker (Run, which
    // sleeps on the engine's WorkerWake); true, the application's loop
    // (RunDue and TimeUntilDue), which `wake` signals.
    bool loop = false;
    std::function<void()> wake;
    // The factory named in the exceptions the constructor throws.
    const char* factoryName = "ThreadTimerFactory";
  };

  // Starts taken in, moved or collected per hold of the lock by the worker.
  static constexpr std::size_t kStepBudget = RequestIntake::kStepBudget;
  // How long a request may wait in its queue before the worker looks at it
  // (a start due sooner is looked at by its due time), so that a churn of
  // starts and cancels shares wake-ups: after a round that handled requests
  // the worker looks again within this delay by itself, and the requests
  // meanwhile need no signal.
  static constexpr std::chrono::milliseconds kRequestDelay{1};
  // A steady start due sooner than this from now goes into its wheel under
  // the lock: queued requests (a burst of starts taken in slower than they
  // come) must not make it late.
  static constexpr std::chrono::milliseconds kNearBy{2};
  // kNearBy in the unit of the steady keys it is compared with.
  static constexpr std::int64_t kNearByNanos = std::chrono::nanoseconds(kNearBy).count();
  // Requests that each of the two request queues holds at most (the
  // backlog's bound). A start or a Cancel that finds its queue full (the
  // fast path reads the queue's full mark, a line written only as the ring
  // fills, and its ticket's place) waits for the worker's intake (AwaitRoom,
  // MakeRoom), so that requests made faster than the worker takes them in
  // and completes them do not pile up.
  // Why 8,192: each queued request holds its node (sizeof(TimerNode), 88
  // bytes on x86-64), and a start due soon waits behind the requests queued
  // before it. Full queues and the SecondOutcomes taken in from them hold
  // about 3 x 8,192 nodes (2.2 MB); the rings take 8 bytes a place (128 kB
  // for both), allocated once. A start waits behind at most 8,192 starts and
  // 8,192 cancels: 2.5 to 8 ms at the worker's rates (about 6.7 M requests a
  // second in the overload benchmark's churn, 2 M at 1 M pending starts,
  // where every request misses the cache), well inside the 50 ms that a start due soon
  // may be late under overload, while a burst of up to 8,192 starts or
  // cancels still costs its caller no wait at all. The nodes of a drained
  // backlog go back to the slab's free lists and are reused by later starts
  // (the slab never shrinks). The SecondOutcomes the worker owes stay
  // bounded too: the worker takes requests in a round at a time and runs the
  // round's SecondOutcomes, and the lock's other holders (StartLocked,
  // Retire, the drain) take in at most what the two queues hold. Only a
  // worker held up in one callback for longer than kRoomWait lets callers
  // take in more than that (MakeRoom), one queue's worth at a time.
#if defined(QUORIN_TIME_SERVICE_BACKLOG_BOUND)
  static constexpr std::uint32_t kBacklogBound = QUORIN_TIME_SERVICE_BACKLOG_BOUND;
#else
  static constexpr std::uint32_t kBacklogBound = 8192;
#endif
  // How long a caller over the bound waits for the worker to take requests
  // in before it takes them in itself: the worker may be inside a callback
  // that waits for a lock the caller holds, and must not deadlock on it.
  static constexpr std::chrono::milliseconds kRoomWait = RequestIntake::kRoomWait;

  explicit ServiceEngine(Options options);
  ServiceEngine(const ServiceEngine&) = delete;
  ServiceEngine& operator=(const ServiceEngine&) = delete;
  ~ServiceEngine();

  // A timer's constructor: the factory's drain finds its starts.
  void Register(TimerCore& owner) {
    teardown_.Register(owner);
  }

  TimerId* StartDeadline(TimerCore& owner, const TimePoint& deadline, Completion& completion);
  TimerId* StartDuration(TimerCore& owner, const Duration& duration, Completion& completion);
  bool Cancel(TimerCore& owner, const TimerId* id);
  bool IsPending(const TimerCore& owner, const TimerId* id) const noexcept;
  // A timer's destructor: waits for a callback of `owner` that runs on
  // another thread, then completes its cancelled starts (in Cancel order) and
  // its pending ones (in start order) with SecondOutcome on this thread, one
  // at a time, so that such a callback may still cancel a sibling.
  void Retire(TimerCore& owner) noexcept {
    teardown_.Retire(owner);
  }

#if defined(QUORIN_TIME_SERVICE_BACKLOG_BOUND)
  // Tests: requests queued now (RequestQueue::Size) in each queue.
  std::uint32_t QueuedStartsForTesting() const noexcept {
    return intake_.QueuedStarts();
  }
  std::uint32_t QueuedCancelsForTesting() const noexcept {
    return intake_.QueuedCancels();
  }
#endif

  // The worker's loop (EngineDrivers.cpp), for an engine not made for a loop:
  // rounds and sleeps until TimeUntilDue or a wake; returns once Stop has
  // been called.
  void Run() noexcept;
  // A loop's step (EngineDrivers.cpp), for an engine made for a loop: one
  // delivery round on the calling thread, then announces when the loop must
  // call again. Returns how many callbacks it ran. Refused (returns 0, runs
  // nothing) while another RunDue runs, from a callback of it say, and after
  // Stop.
  std::size_t RunDue() noexcept;
  // How long the loop may wait before it calls RunDue: zero when something
  // is queued or due, nanoseconds::max() when nothing is pending. Safe from
  // any thread.
  std::chrono::nanoseconds TimeUntilDue() const noexcept;
  // A loop's teardown: Stop, then waits until a RunDue on another thread
  // has returned (not one on this thread: a callback may tear down), then
  // drains on this thread.
  void StopAndDrainLoop() noexcept {
    teardown_.StopAndDrainLoop();
  }
  // Makes the worker end and later starts complete at once.
  void Stop() noexcept {
    teardown_.Stop();
  }
  // After Stop and the worker's end: completes every pending and cancelled
  // start with SecondOutcome on the calling thread, cancelled ones first.
  // A start or cancel that raced with Stop and queued its request after the
  // drain completes what it left on its own thread.
  void Drain() noexcept {
    teardown_.Drain();
  }

 private:
  using Lock = std::unique_lock<Mutex>;

  // A start on the steady clock: through the request queue, without the
  // lock, when due kNearBy or more after `now` or made on the loop thread;
  // else StartLocked.
  TimerId* StartSteady(TimerCore& owner, std::int64_t key, std::int64_t now,
                       Completion& completion);
  // How a queued start says by when the driver must look at it.
  enum class StartWake {
    kWithin,  // a steady start: within requestDelay_, or by its due time
    kBy,      // a steady start due soon, on the loop thread: by its due time
    kNow,     // a start on a polled clock: at once, the clock must be read
  };
  // Any start through the request queue, without the lock.
  TimerId* StartQueued(TimerCore& owner, std::int64_t key, StartWake wake, Completion& completion);
  // Whether the calling thread is a loop's loop thread (workerThread_).
  bool OnLoopThread() const noexcept;
  // Any other start: into its wheel under the lock, after taking in the
  // requests queued before it (which take their sequences first).
  TimerId* StartLocked(TimerCore& owner, std::int64_t key, Completion& completion);
  TimerId* CompleteAtOnce(Completion& completion);
  // A round, then, unless something must run at once, announces when to run
  // again (lingering kRequestDelay after a round that took in requests when
  // `linger`). True if the driver may wait for the announced time.
  bool RoundAndAnnounce(Lock& lock, bool linger) noexcept;

  const Options options_;
  // How long a queued request may wait for a round: kRequestDelay for the
  // worker, none for a loop (TimeUntilDue says zero while one is queued).
  const std::chrono::nanoseconds requestDelay_;
  TimerSlab& slab_;
  mutable Mutex mutex_;
  ClockWheel steady_;
  PolledClocks polled_;
  CancelQueue cancelled_;
  RequestIntake intake_;  // the request rings, taken in under mutex_
  WorkerWake wake_;
  WallClockAlarm alarm_;  // the worker's
  // Start order (StartSequence.h): taken under the mutex; read without it
  // around each reading of a polled clock (DeliveryRound::ReadPolledClocks).
  StartSequence sequence_;
  // A loop's RunDue is under way. Under the mutex.
  bool delivering_ = false;
  // The driver's thread. The worker's: the thread that runs Run, set as it
  // begins. A loop's (its loop thread): the thread that constructed the
  // engine, until a RunDue runs on another thread, then the last thread that
  // ran RunDue (stored as RunDue begins, under the mutex). Relaxed, every
  // load and store: each thread only compares it with its own id, which it
  // sees if it wrote it last. A thread that has stopped being the loop
  // thread may still read its own id for a while; that costs nothing but
  // the near-start rule, as its requests are safe from any thread.
  Atomic<std::thread::id> workerThread_;
  // Stop's seq_cst store (Teardown::Stop, under the mutex) pairs with
  // StartQueued's acquire load before it takes a node and its seq_cst load
  // after its push (against the drain's seq_cst look at the queue: the drain
  // takes the request in, or the start sees Stop and runs
  // Teardown::AfterStop). Loads under the mutex are
  // relaxed, ordered by it; Cancel's relaxed load only spares a wake-up.
  Atomic<bool> stopping_{false};
  bool repoll_ = false;           // a start on a polled clock since the last reading
  std::int64_t lingerUntil_ = 0;  // steady ns: look again by then for requests
  // The rooms, each with its own state, reaching the parts above.
  CallbackRunner callbacks_;  // runs callbacks without the mutex
  StartRemoval removal_;      // takes starts out of the wheels and lists
  DeliveryRound round_;
  Teardown teardown_;
};

}  // namespace Quorin::Time::Service::Detail
