// ManualScheduler.h: the state a ManualTimerFactory shares with its timers.
//
// Private to the test-double library. Holds the factory's two clocks and every
// start of its timers whose callback has not begun. The factory, its timers,
// and the clocks and chronometers it hands out share ownership of it, so a
// timer or clock may outlive the factory; each call of the factory that runs
// callbacks keeps it alive until it returns.
//
// A start is in one of six states until its callback begins:
//   waiting    in the queue of its clock, ordered by (due, sequence);
//   collected  taken from that queue into a delivery round, still pending;
//   cancelled  in the queue of SecondOutcomes, ordered by Cancel;
//   handed     taken from that queue into a delivery round;
//   claimed    pending, claimed by a destructor that will complete it;
//   released   cancelled, claimed likewise.
// Waiting, collected and claimed starts are pending: Cancel wins against them.
// Its callback begins when a round, a timer's destructor or the factory's
// destructor removes it from the table of starts; only then is its id
// released. The starts of each timer are also linked in start order, so that
// its destructor visits only them.
//
// Locking: one mutex guards all of it. No callback runs, no clock is read and
// no start is destroyed while it is held, so callbacks and clocks may call
// back into the scheduler. A condition variable signals the end of each
// callback, for the destructors that wait for callbacks on other threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/testing/ManualClock.h>

namespace Quorin::Time::Testing::Detail {

class ManualScheduler {
 public:
  ManualScheduler(TimePoint steadyStart, TimePoint systemStart) noexcept;
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;
  ~ManualScheduler();

  ManualSteadyClock& Steady() noexcept { return steady_; }
  ManualSystemClock& System() noexcept { return system_; }

  // Registers a start of timer `owner`, due when `clock` reads `due` or
  // later, and returns its fresh id. Once closed, completes it at once with
  // SecondOutcome on this thread instead.
  TimerId* Add(const void* owner, std::shared_ptr<IClock> clock, TimePoint due,
               ITimer::CompletionCallback completion);

  // ManualTimerFactory::Advance and RunUntilIdle.
  std::size_t Advance(Duration step);
  std::size_t RunUntilIdle();

  // Queues the SecondOutcome of the pending start `id` and returns true;
  // false if it is not pending or (for a non-null `owner`) belongs to
  // another timer. Runs no callback.
  bool Cancel(const void* owner, const TimerId* id);
  // Whether `id` is pending (and, for a non-null `owner`, belongs to it).
  bool IsPending(const void* owner, const TimerId* id) const;
  std::size_t PendingCount() const;

  // Completes, on this thread, every start of `owner` whose callback has not
  // begun (its queued SecondOutcomes in Cancel order, then its pending starts
  // in start order, all with SecondOutcome), and waits for its callbacks
  // running on other threads. Used by a timer's destructor.
  void CompleteAllOf(const void* owner) noexcept;
  // The same for every timer, and makes every later Add complete at once.
  // Used by the factory's destructor.
  void Close() noexcept;

 private:
  enum class State : std::uint8_t {
    kWaiting,
    kCollected,
    kCancelled,
    kHanded,
    kClaimed,
    kReleased
  };
  static bool IsPendingState(State state) noexcept {
    return state == State::kWaiting || state == State::kCollected || state == State::kClaimed;
  }

  // Where a start waits: ordered by due time, then by start order.
  struct QueueKey {
    std::int64_t due;
    std::uint64_t sequence;
    bool operator<(const QueueKey& other) const noexcept {
      return due != other.due ? due < other.due : sequence < other.sequence;
    }
  };
  // The starts of one clock (all SteadyClock objects count as one clock, and
  // all SystemClock objects), by QueueKey; the values are ids.
  using ClockQueue = std::map<QueueKey, std::uintptr_t>;
  // What identifies a clock's queue: the clock, or the shared key of its class.
  using ClockKey = const void*;

  struct Start {
    std::uintptr_t id;
    const void* owner;
    std::shared_ptr<IClock> clock;
    ClockKey clockKey;
    QueueKey key;               // due time and start order
    std::uint64_t cancelOrder;  // when cancelled: the order of the Cancel
    State state;
    ITimer::CompletionCallback completion;
    // The teardown run that claimed it (0: none), and its thread.
    std::uint64_t claimant = 0;
    std::thread::id claimThread{};
    // The starts of the same owner, in start order.
    Start* ownerPrevious = nullptr;
    Start* ownerNext = nullptr;
  };
  // The first and last start of an owner, while it has any.
  struct OwnerList {
    Start* first = nullptr;
    Start* last = nullptr;
  };
  using Starts = std::unordered_map<std::uintptr_t, std::unique_ptr<Start>>;

  // A start taken into a delivery round: found again by id, and recognised
  // by its sequence and the state the round left it in.
  struct Ticket {
    std::uintptr_t id;
    std::uint64_t sequence;
    State state;
  };

  // A callback being run, for the destructors that wait for it. Kept in a
  // vector: a thread's records are found from the back, where it added them.
  struct Running {
    const void* owner;
    std::thread::id thread;
  };

  class RoundGuard;
  class RunningGuard;

  // Runs delivery rounds until nothing is queued or due; returns how many
  // completions ran.
  std::size_t RunRounds();
  // Collects one round: the queued SecondOutcomes in Cancel order, then the
  // due starts, furthest past first. Empty when there is nothing to run.
  std::vector<Ticket> CollectRound();
  // Runs the start `ticket` names, if the round still owns it; says whether
  // it ran.
  bool Deliver(const Ticket& ticket);
  // Puts the start `ticket` names back where it was before its round took it.
  void Restore(const Ticket& ticket) noexcept;

  // Removes `id`'s start from its queue. Lock held.
  void Unqueue(const Start& start) noexcept;
  // Appends `start` to its owner's list, which must exist. Lock held.
  void Link(Start& start) noexcept;
  // Removes the start `found` names from the table and its owner's list,
  // and hands it over. Lock held.
  std::unique_ptr<Start> Remove(Starts::iterator found) noexcept;
  // Claims for `claimant` every start of `owner` (of all, for null) whose
  // callback has not begun and that no other teardown has claimed, and
  // returns their ids in the order in which they complete: cancelled ones in
  // Cancel order, then pending ones in start order. Records them as running
  // on this thread. A timer's run (non-null `owner`) also takes over the
  // timer's starts that a teardown on this same thread has claimed: that
  // teardown is inside one of its callbacks, which destroys the timer, and
  // the timer's destructor must leave none of its starts behind. Lock held.
  std::vector<std::uintptr_t> Claim(const void* owner, std::uint64_t claimant,
                                    RunningGuard& running);
  // The next start of `claimant` to complete, removed from the table, in
  // Cancel order for the cancelled ones: the first `queued` of `claimed`
  // (cancelled before the claim), then one cancelled since the claim, then
  // the rest of `claimed` in start order; `next` is the position in
  // `claimed`. Null when none is left. Lock held.
  std::unique_ptr<Start> TakeClaimed(std::uint64_t claimant,
                                     const std::vector<std::uintptr_t>& claimed, std::size_t queued,
                                     std::size_t& next) noexcept;
  // Completes the starts of `owner` (of all, for null) with SecondOutcome on
  // this thread, one at a time, waits for its callbacks on other threads,
  // and repeats until none is left.
  void Drain(const void* owner) noexcept;
  // Whether a callback of `owner` (of anyone, for null) runs on another
  // thread. Lock held.
  bool RunsElsewhere(const void* owner) const noexcept;

  static void Complete(Start& start, ITimer::FinishReason reason);

  ManualSteadyClock steady_;
  ManualSystemClock system_;
  // Serialises the check-and-move of both clocks in Advance.
  std::mutex advanceMutex_;

  mutable std::mutex mutex_;
  std::condition_variable callbackEnded_;
  Starts starts_;
  std::unordered_map<ClockKey, ClockQueue> queues_;
  std::unordered_map<const void*, OwnerList> owners_;
  std::map<std::uint64_t, std::uintptr_t> cancelled_;  // Cancel order -> id
  std::map<std::uint64_t, std::uintptr_t> released_;   // claimed, then cancelled
  std::vector<Running> running_;
  std::size_t waiters_ = 0;  // destructors waiting on callbackEnded_
  std::size_t pending_ = 0;  // starts waiting or collected
  std::uint64_t nextSequence_ = 0;
  std::uint64_t nextCancelOrder_ = 0;
  std::uint64_t nextClaimant_ = 0;  // the last teardown run's number
  bool closed_ = false;
};

}  // namespace Quorin::Time::Testing::Detail
