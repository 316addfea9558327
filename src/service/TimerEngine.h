// TimerEngine.h: the state and the worker loop behind ThreadTimerFactory.
//
// One mutex guards everything. Pending starts live in a map from id to entry;
// each clock has a binary heap of (key, id) slots, the key being nanoseconds
// on the standard steady clock for the steady queue and the deadline in
// microseconds for a polled clock. Cancelled slots stay in their heap until
// popped or until more than half of the heap is stale, when it is rebuilt.
// Each timer links its pending entries into a list, so destroying it cancels
// them without a search. Completions are collected under the lock and run
// after it is released.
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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <time/Clock.h>
#include <time/Timer.h>
#include <time/service/ThreadTimerFactory.h>

namespace Quorin::Time::Service::Detail {

struct Entry;

// The per-timer state that the engine needs: how the timer's starts wait and
// the list of its pending entries (guarded by the engine's mutex).
struct TimerCore {
  std::shared_ptr<IClock> clock;  // empty for duration timers
  bool steady = true;             // waited for on the standard steady clock
  Entry* head = nullptr;
};

// A start's place in its clock's heap, ordered by (key, id).
struct Slot {
  std::int64_t key;
  std::uint64_t id;
};

// The starts waiting on one clock.
struct Queue {
  std::shared_ptr<IClock> clock;  // empty for the steady queue
  std::vector<Slot> heap;
  std::size_t stale = 0;  // slots whose start was cancelled
  // The worker's last reading of a polled clock, and when it took it.
  bool read = false;
  std::int64_t lastReading = 0;
  std::chrono::steady_clock::time_point lastRead;
};

// A pending start. Entries live in an unordered_map, whose nodes never move.
struct Entry {
  ITimer::CompletionCallback completion;
  TimerCore* owner = nullptr;
  Queue* queue = nullptr;
  std::uint64_t id = 0;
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
  // Cancels every pending start of `owner`; called by its destructor.
  void CancelAll(TimerCore& owner);

  // The worker's loop; returns once Stop has been called and every
  // completion has run.
  void Run() noexcept;
  // Cancels everything pending and makes later starts complete at once.
  void Stop();

 private:
  struct Ready {
    Completion completion;
    ITimer::FinishReason reason;
  };
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Take the lock, spinning briefly before sleeping on it; other threads
  // give way while the worker wants it.
  std::unique_lock<std::mutex> Acquire();
  void Acquire(std::unique_lock<std::mutex>& lock);
  void AcquireForWorker(std::unique_lock<std::mutex>& lock);
  static void SpinLock(std::unique_lock<std::mutex>& lock);
  // Wakes the worker from its wait.
  void Signal();
  // Enqueue and WakeWorker release `lock`.
  TimerId* Enqueue(TimerCore& owner, Queue& queue, std::int64_t key, Completion& completion,
                   std::unique_lock<std::mutex>& lock);
  static TimerId* CompleteAtOnce(std::uint64_t id, Completion& completion,
                                 std::unique_lock<std::mutex>& lock);
  Entry* Find(const TimerCore& owner, const TimerId* id) const;
  void ReserveReady(std::size_t more);
  // Moves the entry's completion to ready_ with SecondOutcome and forgets it.
  void CancelEntry(Entry& entry);
  static void Unlink(Entry& entry);
  void MarkStale(Queue& queue);
  void PopDue(Queue& queue, std::int64_t reading, std::vector<Ready>& batch);
  void DropStaleTop(Queue& queue);
  void WakeWorker(SteadyTime due, std::unique_lock<std::mutex>& lock);
  void Deliver(std::vector<Ready>& batch) noexcept;
  bool ReadClock(const IClock& clock, std::int64_t& reading) noexcept;
  // Reads each polled clock outside the lock, pops what is due and returns
  // when the worker should read them again.
  SteadyTime PollClocks(std::vector<Ready>& batch, std::unique_lock<std::mutex>& lock) noexcept;

  const Options options_;
  mutable std::mutex mutex_;
  std::atomic<bool> workerWants_{false};
  // The worker sleeps on its own mutex, so that waking it does not make it
  // contend for mutex_ inside the condition variable.
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  bool signalled_ = false;  // guarded by sleepMutex_
  std::unordered_map<std::uint64_t, Entry> pending_;
  Queue steady_;
  std::unordered_map<const IClock*, Queue> polled_;
  std::vector<Ready> ready_;  // cancelled starts, waiting for the worker
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  bool repoll_ = false;   // a start on a polled clock since the last poll
  bool waiting_ = false;  // the worker sleeps until wakeAt_ or a notification
  SteadyTime wakeAt_ = SteadyTime::max();
  std::vector<std::shared_ptr<IClock>> pollClocks_;  // the worker's own scratch
  std::vector<std::int64_t> pollReadings_;
  std::vector<char> pollRead_;
};

}  // namespace Quorin::Time::Service::Detail
