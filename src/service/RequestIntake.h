// RequestIntake.h: the requests that starting and cancelling threads queue
// for the engine, and their intake into the wheels and the lists.
//
// Private to the timer service. Why: a start on the steady clock due
// kNearBy or more from now, and every Cancel, must take no lock: each pushes
// its node's index on a bounded lock-free ring (RequestQueue), one for
// starts and one for cancels, and whoever holds the engine's mutex takes the
// requests in: the driver at the start of each delivery round, a timer's
// destructor and the drain before they look at a timer's lists, a start
// under the mutex before it takes its sequence, and a caller over the
// backlog's bound that cannot wait for the driver (MakeRoom).
//
// A start and its cancel may be taken in in either order:
//   - start first: a placed start gets its sequence (start order is the
//     order of the pushes), enters its wheel and its timer's pending list; a
//     start whose Cancel won already is marked refused;
//   - cancel first: the start's node joins the cancel queue at once, and its
//     start request, taken in later, frees the node if its SecondOutcome has
//     run by then.
// TimerNode::intake (a RequestState) says which requests of a node the
// intake has seen.
//
// Threads: QueueStart, QueueCancel and AnyQueued from any thread; the rest under
// the engine's mutex, which the intake lets go every kStepBudget requests.
//
// Notes:
//   - A start on a polled clock is queued only on a loop's loop thread
//     (elsewhere it goes into its wheel under the mutex). Its intake makes
//     the clock's queue if there is none yet, and sets Parts::repoll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "NodeLists.h"
#include "PolledClocks.h"
#include "RequestQueue.h"
#include "StartSequence.h"
#include "Sync.h"
#include "TimerCore.h"
#include "TimerSlab.h"

namespace Quorin::Time::Service::Detail {

// wheel.next of a cancelled start waiting in the factory's cancel queue
// (the wheel's own marks and slab indices never take this value).
constexpr std::uint32_t kInCancelQueue = 0xFFFFFFFCU;

// TimerNode::intake. A starting thread writes only the node's due key,
// completion, owner, word and intake. A wheel's heap (of this engine or
// another) may still hold a stale entry of the node's earlier start; the
// wheel reads such a node's generation only, never its hook.
enum RequestState : std::uint8_t {
  kTakenIn = 0,      // placed by the intake, or started under the mutex
  kStartQueued = 1,  // its start request is still queued
  kRefused = 2,      // its start request came after a Cancel had won
  kAwaitStart = 3,   // done with; the intake of its start request frees it
  kCancelFirst = 4,  // its cancel request was taken in before its start request
};

class RequestIntake {
 public:
  using Lock = std::unique_lock<Mutex>;
  // Requests applied per hold of the engine's mutex.
  static constexpr std::size_t kStepBudget = 256;
  // How long a caller over the bound waits for the driver to take requests
  // in before it takes them in itself: the driver may be inside a callback
  // that waits for a lock the caller holds, and must not deadlock on it.
  static constexpr std::chrono::milliseconds kRoomWait{10};

  // The engine's parts that requests are applied to, its mutex, and what
  // MakeRoom reads to decide whether to wait: the driver's thread and Stop.
  // References only; the engine owns them all and outlives the intake.
  struct Parts {
    TimerSlab& slab;
    ClockWheel& steady;
    PolledClocks& polled;
    CancelQueue& cancelled;
    StartSequence& sequence;
    Mutex& mutex;
    const Atomic<std::thread::id>& driverThread;
    const Atomic<bool>& stopping;
    // Under the mutex: set when a start on a polled clock is taken in (its
    // clock must be read again before the driver waits).
    bool& repoll;
    // The driver is a loop: on its thread a caller over the bound takes the
    // whole backlog in at once (MakeRoom).
    bool loop;
  };

  // Rings of `bound` places each, allocated once.
  RequestIntake(const Parts& parts, std::uint32_t bound);

  // Any thread: queues node `index`'s start or cancel request; over the
  // bound, first waits for room (AwaitRoom, MakeRoom). The fast path reads
  // the ring's full mark, a line written only as the ring fills, and its
  // ticket's place.
  void QueueStart(std::uint32_t index) noexcept { Enqueue(starts_, index); }
  void QueueCancel(std::uint32_t index) noexcept { Enqueue(cancels_, index); }
  // Under the mutex (the rings' consumer side): whether both rings are empty
  // (seq_cst, against the wake's announcement: WorkerWake.h).
  bool Empty() const noexcept { return starts_.Empty() && cancels_.Empty(); }
  // Any thread: whether a request is queued, as far as the rings' counts
  // tell (RequestQueue::Size): advice, ordering nothing.
  bool AnyQueued() const noexcept { return starts_.Size() != 0 || cancels_.Size() != 0; }

  // Under the mutex: takes in up to `limit` queued requests, in batches of
  // starts then cancels, letting the lock go every kStepBudget; returns how
  // many it took in (the limit is soft by one).
  std::size_t TakeIn(Lock& lock, std::size_t limit) noexcept;
  // Under the mutex: takes in every request whose push has begun, yielding
  // while a push under way hides what follows it.
  void TakeInAll(Lock& lock) noexcept;
  // Under the mutex: starts refused at intake (a Cancel won while queued)
  // whose cancel request is yet to be taken in.
  bool CancelsOwed() const noexcept { return awaitingCancel_ != 0; }

  // Tests: requests queued now in each ring.
  std::uint32_t QueuedStarts() const noexcept { return starts_.Size(); }
  std::uint32_t QueuedCancels() const noexcept { return cancels_.Size(); }

 private:
  void Enqueue(RequestQueue& queue, std::uint32_t index) noexcept {
    if (queue.MarkedFull()) AwaitRoom(queue);
    const std::uint32_t ticket = queue.Claim();
    if (!queue.HasRoom(ticket)) MakeRoom(queue, ticket);
    queue.Fill(ticket, index);
  }
  // A caller that finds the ring marked full: waits, without a ticket, for
  // the driver's intake to clear the mark (kRoomWait at most), except on
  // the driver's thread or after Stop.
  void AwaitRoom(RequestQueue& queue) noexcept;
  // Neither on the driver's thread nor after Stop: someone else will take
  // requests in.
  bool MayWaitForDriver() const noexcept;
  // A caller whose ticket found its place full: marks the ring full and
  // waits until the place is free, taking requests in itself where waiting
  // for the driver could deadlock (on the driver's thread, after Stop, or
  // after kRoomWait). A loop's own thread waits for nobody: it takes in
  // every request queued, under the mutex (letting it go every
  // kStepBudget), so it takes the mutex once per ring's worth of requests.
  void MakeRoom(RequestQueue& queue, std::uint32_t ticket) noexcept;
  void TakeInStart(std::uint32_t index) noexcept;
  void TakeInCancel(std::uint32_t index) noexcept;
  void PrefetchNeighbours(std::uint32_t index) const noexcept;

  Parts parts_;
  RequestQueue starts_;
  RequestQueue cancels_;
  // Under the engine's mutex.
  std::size_t awaitingCancel_ = 0;
  // Callers over the backlog's bound wait here for an intake (MakeRoom),
  // under a mutex of their own. roomWaiters_ is guarded by roomMutex_.
  Mutex roomMutex_;
  CondVar room_;
  int roomWaiters_ = 0;
};

}  // namespace Quorin::Time::Service::Detail
