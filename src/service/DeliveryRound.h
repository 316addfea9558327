// DeliveryRound.h: the engine's delivery round, which both drivers run (the
// worker's Run, a loop's RunDue: EngineDrivers.cpp), with the round's state
// and scratch.
//
// Private to the timer service. A round takes in the queued requests (at
// most kIntakePerRound), notes the cancellations queued so far, reads the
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
//
// Threads: Run on the driver's thread (one round at a time), under the
// engine's mutex, which it lets go between holds, around each polled clock's
// reading and around each callback. The rest under the mutex.
//
// Notes:
//   - After Stop a round runs no further callback and puts back no deferred
//     start (the drain completes what is left).
//   - A polled clock's Now that throws goes to the engine's exception
//     handler; that clock's starts wait for the next round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <time/Clock.h>

#include "CallbackRunner.h"
#include "DueStarts.h"
#include "NodeLists.h"
#include "PolledClocks.h"
#include "RequestIntake.h"
#include "StartRemoval.h"
#include "StartSequence.h"
#include "Sync.h"
#include "TimerSlab.h"
#include "WallClockAlarm.h"

namespace Quorin::Time::Service::Detail {

class DeliveryRound {
 public:
  using Lock = std::unique_lock<Mutex>;
  using Running = CallbackRunner::Running;
  using Completion = CallbackRunner::Completion;

  // Starts moved or collected per hold of the lock.
  static constexpr std::size_t kStepBudget = RequestIntake::kStepBudget;
  // Requests taken in per delivery round at most, so that a flood of them
  // cannot hold back the round's due starts.
  static constexpr std::size_t kIntakePerRound = 1024;
  // How far ahead of the steady clock the round moves starts down its wheel
  // (and the driver wakes for that), so that the bounded steps of moving a
  // crowded slot are done before its first start is due: at least 2^25 ns
  // (32 slots), plus kMovePerStart for every start in the wheel (moving a
  // start costs up to a cache miss, and all of them may share one slot), at
  // most kLongestLead. See SteadyLead().
  static constexpr std::chrono::nanoseconds kSteadyLead{std::int64_t{1} << 25};
  static constexpr std::chrono::nanoseconds kMovePerStart{512};
  static constexpr std::chrono::nanoseconds kLongestLead{std::int64_t{1} << 30};
  // How much further than the lead a round that finds nothing due moves
  // the steady wheel (2^24 ns, 16 slots), while the driver still wakes only
  // when the lead reaches the starts not yet moved: starts coming due all
  // the time while little fires (a server's timeouts) are moved 16 slots per
  // wake-up instead of one. A round with due starts moves to the lead only.
  static constexpr std::chrono::nanoseconds kMoveAhead{std::int64_t{1} << 24};

  // The engine's parts that a round reads and changes. References only; the
  // engine owns them all and outlives the round.
  struct Parts {
    TimerSlab& slab;
    ClockWheel& steady;
    PolledClocks& polled;
    CancelQueue& cancelled;
    RequestIntake& intake;
    const StartSequence& sequence;
    StartRemoval& removal;
    CallbackRunner& callbacks;
    WallClockAlarm& alarm;  // armed for the SystemClock's earliest deadline
    const Atomic<bool>& stopping;
    // Set by a start on a polled clock since the last reading; the round
    // clears it just before it reads the polled clocks.
    bool& repoll;
  };

  // `pollInterval`: how often a polled clock with pending starts is read at
  // least (already clamped: WorkerWake::ClampPollInterval).
  DeliveryRound(const Parts& parts, std::chrono::microseconds pollInterval);

  // One round (see above). True if it took in a request or ran a
  // cancellation: the work of callers, after which more of theirs may
  // follow soon.
  bool Run(Lock& lock) noexcept;
  // Under the lock, after a round: the steady time (ns) by which the next
  // must run by itself: the earliest steady key or wheel slot to move (ahead
  // by SteadyLead), or the next read of a polled clock.
  std::int64_t NextWake() const noexcept;
  // Under the lock: callbacks run by rounds so far (RunDue's count).
  std::size_t Delivered() const noexcept { return delivered_; }
  // Under the lock: whose callback a round runs now, and on which thread.
  const Running& RunningNow() const noexcept { return running_; }

 private:
  // One clock's wheel in a round, with the round's reading of that clock.
  struct Source {
    ClockWheel* wheel;
    std::int64_t reading;
    bool nanos;            // keys in nanoseconds (the steady clock)
    bool more;             // the wheel may hold more starts due at the reading
    std::size_t buffered;  // its starts in due_ not yet run
    DueStart last;         // the last start taken from it
    // Starts from this sequence on were made after the reading, or may have
    // been: due or not, they wait for the next round.
    std::uint64_t madeBefore;
  };

  void ReadPolledClocks(Lock& lock) noexcept;
  // Takes the next batch of `source`'s due starts into due_.
  void Refill(Source& source, std::uint32_t tag, Lock& lock);
  // Runs the round's due starts.
  void RunDueStarts(Lock& lock);
  // The last start that a wheel with more due starts gave, or null: due
  // starts up to it may run.
  const DueStart* RunnableBound() const noexcept;
  // Runs one due start's callback unless it was cancelled or taken since.
  void Fire(const DueStart& due, Lock& lock) noexcept;
  // Runs a callback without the lock, as the round's.
  void RunUnlocked(Completion& completion, ITimer::FinishReason reason, const TimerCore* owner,
                   Lock& lock) noexcept;
  // How far ahead of the steady clock its wheel is moved now, in ns.
  std::int64_t SteadyLead() const noexcept;
  static void YieldLock(Lock& lock) noexcept;

  Parts parts_;
  const std::chrono::microseconds pollInterval_;
  Running running_;  // the round's running callback
  // Callbacks run by rounds, for RunDue's count. Under the mutex.
  std::size_t delivered_ = 0;
  // Steady ns: when the polled clocks are read next (max: none is polled).
  std::int64_t nextRead_ = std::numeric_limits<std::int64_t>::max();
  // The round's scratch, kept between rounds so that a round allocates
  // nothing once warm.
  std::vector<Source> sources_;
  std::vector<DueStart> deferred_;  // due starts made after their clock's reading
  DueStarts due_;
  std::vector<std::uint32_t> popped_;  // one batch of a wheel's due starts
  // The polled clocks' readings, taken without the lock: the clocks, what
  // each read, the first start sequence not known to be older than the
  // reading, and whether the read succeeded.
  PolledClocks::Snapshot snapshot_;
  std::vector<std::int64_t> readings_;
  std::vector<std::uint64_t> readBefore_;
  std::vector<char> readOk_;
  // Clocks of polled queues left empty, let go without the lock.
  std::vector<std::shared_ptr<IClock>> released_;
};

}  // namespace Quorin::Time::Service::Detail
