// WorkerWake.h: when a request wakes the worker, and how the worker sleeps.
//
// Private to the timer service. Why: waking a sleeping thread costs two
// context switches, and a churning server cancels far more often than the
// worker has anything to do. So the worker publishes the time it will wake by
// itself, and a request wakes it only if it must act sooner; while the worker
// runs, no request signals at all.
//
// Protocol (times are nanoseconds on the standard steady clock):
//   worker:   Announce(until); if its queues are not Empty: Abort() and go
//             on, else Sleep() (returns at `until` or on a signal).
//   producer: push the request, then say by when the worker must look at
//             it: ActWithin(delay, due time) for a steady start,
//             ActWithin(delay) for a cancel, ActBy(now) for a start on
//             a polled clock. The delay bounds how long requests wait in the
//             queue (so the worker never meets a backlog of starts at their
//             due time, and SecondOutcomes follow their Cancels promptly), and
//             one signal serves every request of a delay: after a step that
//             handled requests the worker waits at most one delay, so the
//             requests of a steady churn find it awake or due to wake soon.
// Announce and the push are both sequentially consistent, as are Empty and
// the read in ActBy: either the worker sees the request, or the producer sees
// the announced time and signals if it must. Of several producers that must
// wake the worker, the first to lower the announced time signals.
//
// Memory order: every access to wakeAt_ is seq_cst (the argument above),
// WakeAt's excepted. The stores of kAwake (Abort, the end of Sleep) need no
// partner: a producer that reads kAwake does not signal, and the worker
// announces and looks at the queues again before it next sleeps. WakeAt and
// signals_ are relaxed: readings for tests, which order nothing.
//
// Waits longer than kLongestWait are cut to it, so no time point near the
// end of the clock's range reaches the platform's wait; ClampPollInterval
// cuts Options::pollInterval the same way, so that adding it to a time point
// cannot overflow.
//
// Drivers: by default the wake belongs to the service's own worker, which
// sleeps in Sleep. Constructed with a signal function, it belongs to a loop
// that the application drives (RunDue): Signal calls that function, from the
// thread that made the request, and Sleep is never called.
//
// Platforms: on Linux the worker sleeps in ppoll on an eventfd that Signal
// writes, so that it can also wait for a WallClockAlarm; elsewhere it sleeps
// on a condition variable, and alarms are unsupported (WallClockAlarm.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "Sync.h"
#include "WallClockAlarm.h"

namespace Quorin::Time::Service::Detail {

class WorkerWake {
 public:
  static constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();
  // A deadline that is always past: the driver must run at once.
  static constexpr std::int64_t kAtOnce = kAwake + 1;
  static constexpr std::chrono::hours kLongestWait{1};

  // The worker's own wake. Throws std::system_error if the platform's
  // wake-up event cannot be made.
  WorkerWake();
  // A loop's wake: Signal calls `signal` (if not empty), which must not
  // throw and must not call back into the engine.
  explicit WorkerWake(std::function<void()> signal);
  WorkerWake(const WorkerWake&) = delete;
  WorkerWake& operator=(const WorkerWake&) = delete;
  ~WorkerWake();

  // Nanoseconds on the standard steady clock.
  static std::int64_t Now() noexcept;

  // A positive poll interval, at most kLongestWait.
  static constexpr std::chrono::microseconds ClampPollInterval(
      std::chrono::microseconds interval) noexcept {
    return interval < kLongestWait ? interval : std::chrono::microseconds(kLongestWait);
  }

  // Producer: the worker must look at a pushed request by `deadline`.
  void ActBy(std::int64_t deadline) noexcept;
  // Producer: the worker must look at a pushed request within `delay` from
  // now, or by `deadline` if that is sooner; reads the clock only when the
  // worker sleeps and `delay` is positive (a zero delay acts at once).
  void ActWithin(std::chrono::nanoseconds delay,
                 std::int64_t deadline = std::numeric_limits<std::int64_t>::max()) noexcept;

  // Worker: will sleep until `until` unless woken; call before the last look
  // at the queues.
  void Announce(std::int64_t until) noexcept { wakeAt_.store(until, std::memory_order_seq_cst); }
  // Worker: found work after Announce; stays awake.
  void Abort() noexcept { wakeAt_.store(kAwake, std::memory_order_seq_cst); }
  // Worker: sleeps until the announced time, a signal, or (if given and
  // supported) the alarm ringing; then awake. Says nothing of which: the
  // worker looks at everything after waking.
  void Sleep(WallClockAlarm* alarm = nullptr);

  // The announced time, kAwake while the worker runs.
  std::int64_t WakeAt() const noexcept { return wakeAt_.load(std::memory_order_relaxed); }
  // Signals sent so far (for tests and benchmarks).
  std::uint64_t Signals() const noexcept { return signals_.load(std::memory_order_relaxed); }

 private:
  void Signal();

  Atomic<std::int64_t> wakeAt_{kAwake};  // seq_cst: see Protocol
  Atomic<std::uint64_t> signals_{0};     // relaxed: a count for tests
  // A loop's signal; the worker's platform event is then not made.
  const std::function<void()> loopSignal_;
  const bool loop_ = false;
#if defined(__linux__) && !defined(QUORIN_TIME_SERVICE_SCHEDULED)
  int event_ = -1;  // the eventfd that Signal writes
#else
  Mutex mutex_;
  CondVar wake_;
  bool signalled_ = false;  // guarded by mutex_
#endif
};

}  // namespace Quorin::Time::Service::Detail
