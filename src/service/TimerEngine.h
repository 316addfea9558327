// TimerEngine.h: the state and the worker loop behind ThreadTimerFactory.
//
// One mutex guards everything. Pending starts live in a map from id to entry;
// each clock has a binary heap of (key, start order) slots, the key being
// nanoseconds on the standard steady clock for the steady queue and the
// deadline in microseconds for a polled clock. Cancelled slots stay in their
// heap until popped or until more than half of the heap is stale, when it is
// rebuilt. A cancelled entry leaves the map for the queue of cancellations,
// where it waits for delivery. Each timer links its pending and cancelled
// entries into a list, so destroying it finds them without a search.
//
// A timer being destroyed is retiring: its entries are reserved for its
// destructor, and neither the worker nor the factory's drain touches them. It
// takes them one at a time, the earliest cancellation first, else
// the earliest pending start, so each stays pending until its callback
// begins; a Cancel meanwhile moves the entry to the retired cancellations,
// where only that destructor looks for it.
//
// Delivery, by the worker, goes in rounds: under the lock it notes the
// cancellations queued so far and collects the starts found due, ordered by
// lateness; it then completes them one at a time, marking each begun under
// the lock just before running it without the lock. Until then a collected
// start is still pending: Cancel wins, and a timer's destructor takes it.
// Whoever runs a callback records its timer, so that the timer's destructor
// can wait for the callback to return.
//
// Lateness comes mostly from the worker waiting for the lock while starting
// threads hold it in turn. So the worker raises a flag when it wants the
// lock, and other threads give way while it is up; and it sleeps on a mutex
// of its own, so that waking up never leaves it queued behind them inside
// the condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/service/ThreadTimerFactory.h>

namespace Quorin::Time::Service::Detail {

struct Entry;

// The per-timer state that the engine needs: how the timer's starts wait and
// the list of its pending and cancelled entries (guarded by the engine's
// mutex).
struct TimerCore {
  // Sorts `clock` (empty for duration timers) into its queue: the library's
  // SteadyClock is waited for on the standard steady clock, every instance of
  // its SystemClock shares one polled queue, any other clock has its own.
  explicit TimerCore(std::shared_ptr<IClock> clock);

  std::shared_ptr<IClock> clock;
  bool steady = true;              // waited for on the standard steady clock
  bool retiring = false;           // its destructor completes what is left
  const void* queueKey = nullptr;  // the polled queue's key, if not steady
  Entry* head = nullptr;           // the latest start first
};

// A start's place in its clock's heap, ordered by (key, seq). The slot is
// live while the map holds `id` with the same `seq`.
struct Slot {
  std::int64_t key;
  std::uint64_t seq;
  std::uintptr_t id;
};

// The starts waiting on one clock.
struct Queue {
  std::shared_ptr<IClock> clock;  // empty for the steady queue
  const void* key = nullptr;      // in the polled queues' map
  std::vector<Slot> heap;
  std::size_t stale = 0;  // at least the slots whose start is gone
  // The worker's last reading of a polled clock, and when it took it.
  bool read = false;
  std::int64_t lastReading = 0;
  std::chrono::steady_clock::time_point lastRead;
};

// A pending or cancelled start. Entries live in an unordered_map, whose
// nodes never move; a cancelled one is extracted into the queue of
// cancellations, keeping its address.
struct Entry {
  ITimer::CompletionCallback completion;
  TimerCore* owner = nullptr;  // null once its completion has been taken
  Queue* queue = nullptr;      // null once its slot has left the heap
  std::uintptr_t id = 0;
  std::uint64_t seq = 0;        // start order within the factory
  std::uint64_t cancelSeq = 0;  // cancel order, once cancelled
  bool cancelled = false;
  Entry* prev = nullptr;
  Entry* next = nullptr;
};

class TimerEngine {
 public:
  using Completion = ITimer::CompletionCallback;
  using Options = ThreadTimerFactory::Options;

  explicit TimerEngine(Options options);
  TimerEngine(const TimerEngine&) = delete;
  TimerEngine& operator=(const TimerEngine&) = delete;
  ~TimerEngine();

  TimerId* StartDeadline(TimerCore& owner, const TimePoint& deadline, Completion& completion);
  TimerId* StartDuration(TimerCore& owner, const Duration& duration, Completion& completion);
  bool Cancel(const TimerCore& owner, const TimerId* id);
  bool IsPending(const TimerCore& owner, const TimerId* id) const;
  // Called by the destructor of `owner`: completes its pending and cancelled
  // starts with SecondOutcome on the calling thread, one at a time, after
  // waiting for a callback of `owner` that runs on another thread. Until its
  // callback begins, each start stays pending for Cancel and IsPending.
  void Retire(TimerCore& owner) noexcept;

  // The worker's loop; returns once Stop has been called, leaving what is
  // left to Drain.
  void Run() noexcept;
  // Makes the worker end and later starts complete at once.
  void Stop() noexcept;
  // After Stop: completes every pending and cancelled start with
  // SecondOutcome on the calling thread, cancelled ones first.
  void Drain() noexcept;

 private:
  using EntryMap = std::unordered_map<std::uintptr_t, Entry>;
  using SteadyTime = std::chrono::steady_clock::time_point;
  // A start found due in this round: its lateness (whole microseconds, then
  // the nanoseconds beyond) and where to find it.
  struct Due {
    std::uint64_t lateMicros;
    std::uint32_t lateNanos;
    std::uint64_t seq;
    std::uintptr_t id;
  };
  // Who runs a callback of which timer right now, outside the lock.
  struct Running {
    const TimerCore* owner = nullptr;
    std::thread::id thread;
  };
  // What a retiring timer's destructor has reserved and not yet completed:
  // the completions of the cancellations queued before it began (in Cancel
  // order) and the pending starts (start order and id, in start order), each
  // from its `next` on.
  struct Retired {
    explicit Retired(std::uint64_t firstLaterCancel) : laterCancels(firstLaterCancel) {}
    std::vector<Completion> queued;
    std::size_t nextQueued = 0;
    std::vector<std::pair<std::uint64_t, std::uintptr_t>> pending;
    std::size_t nextPending = 0;
    std::uint64_t seen = 0;          // starts from this sequence on not yet reserved
    std::uint64_t laterCancels = 0;  // cancellations from this sequence on came later
  };

  // Take the lock, spinning briefly before sleeping on it; other threads
  // give way while the worker wants it.
  std::unique_lock<std::mutex> Acquire();
  void Acquire(std::unique_lock<std::mutex>& lock);
  void AcquireForWorker(std::unique_lock<std::mutex>& lock);
  static void SpinLock(std::unique_lock<std::mutex>& lock);
  // Wakes the worker from its wait.
  void Signal();
  // Enqueue, CompleteAtOnce and WakeWorker release `lock`.
  TimerId* Enqueue(TimerCore& owner, Queue& queue, std::int64_t key, Completion& completion,
                   std::unique_lock<std::mutex>& lock);
  static TimerId* CompleteAtOnce(Completion& completion, std::unique_lock<std::mutex>& lock);
  Queue& PolledQueue(const TimerCore& owner);
  // Whether `it` is a pending start of `owner`.
  bool Owns(const TimerCore& owner, EntryMap::const_iterator found) const;
  // The pending entry `id` if it is still the start `seq`, else end().
  EntryMap::iterator FindLive(std::uintptr_t id, std::uint64_t seq);
  bool IsLive(const Slot& slot) const;
  // Takes a pending entry's completion and forgets the entry, handing its
  // node to `node` to be freed without the lock.
  Completion TakePending(EntryMap::iterator found, EntryMap::node_type& node);
  // Takes the completion of an entry waiting in cancelled_, which stays
  // there as an empty shell.
  static Completion TakeCancelled(Entry& entry);
  // Moves the oldest cancellation into `node` and returns its timer, with
  // its completion in `completion`; null for a shell.
  const TimerCore* PopCancelled(EntryMap::node_type& node, Completion& completion);
  static void Unlink(Entry& entry);
  void LeaveHeap(Entry& entry);
  void MarkStale(Queue& queue);
  // Rebuilds `queue`'s heap without its stale slots once they are more than
  // half; drops a polled queue left empty.
  void Compact(Queue& queue);
  void PopDue(Queue& queue, std::int64_t reading, bool nanos);
  void DropStaleTop(Queue& queue);
  void WakeWorker(SteadyTime due, std::unique_lock<std::mutex>& lock);
  // One delivery round, by the worker; says whether it found anything.
  bool DeliverRound(SteadyTime& nextPoll, std::unique_lock<std::mutex>& lock) noexcept;
  bool RunningElsewhere(const TimerCore& owner) const;
  // Reserves for `retired` what `owner` started or cancelled since the last
  // call.
  void Reserve(TimerCore& owner, Retired& retired);
  // The next of `owner`'s reserved starts to complete, taken out: the
  // earliest cancellation, else the earliest pending start. False when none
  // is left.
  bool TakeRetired(const TimerCore& owner, Retired& retired, Completion& completion,
                   EntryMap::node_type& node);
  // Runs `completion` without the lock, as `runner`'s callback of `owner`,
  // and frees the entry's `node` meanwhile.
  void RunUnlocked(Completion& completion, ITimer::FinishReason reason, const TimerCore* owner,
                   EntryMap::node_type& node, Running& runner, std::unique_lock<std::mutex>& lock);
  void Invoke(Completion& completion, ITimer::FinishReason reason) noexcept;
  bool ReadClock(const IClock& clock, std::int64_t& reading) noexcept;
  // Reads each polled clock outside the lock, collects what is due and
  // returns when the worker should read them again.
  SteadyTime PollClocks(std::unique_lock<std::mutex>& lock) noexcept;
  // Lets the worker's copies of the polled clocks go without the lock.
  void ReleasePollClocks(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::atomic<bool> workerWants_{false};
  // The worker sleeps on its own mutex, so that waking it does not make it
  // contend for mutex_ inside the condition variable.
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  bool signalled_ = false;  // guarded by sleepMutex_
  EntryMap pending_;
  std::deque<EntryMap::node_type> cancelled_;  // in Cancel order
  // Cancelled while their timer retires, in Cancel order: its destructor
  // completes them.
  std::deque<EntryMap::node_type> retiredCancels_;
  Queue steady_;
  std::unordered_map<const void*, Queue> polled_;
  std::uint64_t nextSeq_ = 0;
  std::uint64_t nextCancelSeq_ = 0;
  // The worker's callback and the draining thread's, and the destructors
  // waiting for one of them to return.
  Running worker_;
  Running drainer_;
  std::condition_variable idle_;
  int idleWaiters_ = 0;
  bool stopping_ = false;
  bool repoll_ = false;   // a start on a polled clock since the last poll
  bool waiting_ = false;  // the worker sleeps until wakeAt_ or a notification
  SteadyTime wakeAt_ = SteadyTime::max();
  std::vector<Due> due_;  // the worker's own scratch
  std::vector<std::shared_ptr<IClock>> pollClocks_;
  std::vector<const void*> pollKeys_;
  std::vector<std::int64_t> pollReadings_;
  std::vector<char> pollRead_;
};

}  // namespace Quorin::Time::Service::Detail
