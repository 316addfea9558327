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
//   producer: push the request, then ActBy(time by which the worker must
//             look at it): for a start, its due time less the wheel's lead;
//             for a start on a polled clock, now; for a cancel, ActWithin a
//             delivery delay, so that one signal (then one timed wake-up per
//             delay, if the worker waits no longer than that after delivering
//             cancels) serves any number of cancels.
// Announce and the push are both sequentially consistent, as are Empty and
// the read in ActBy: either the worker sees the request, or the producer sees
// the announced time and signals if it must. Of several producers that must
// wake the worker, the first to lower the announced time signals.
//
// Waits longer than kLongestWait are cut to it, so no time point near the
// end of the clock's range reaches the platform's wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace Quorin::Time::Service::Detail {

class WorkerWake {
 public:
  static constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();
  static constexpr std::chrono::hours kLongestWait{1};

  // Nanoseconds on the standard steady clock.
  static std::int64_t Now() noexcept;

  // Producer: the worker must look at a pushed request by `deadline`.
  void ActBy(std::int64_t deadline) noexcept;
  // Producer: the worker must look at a pushed request within `delay` from
  // now; reads the clock only when the worker sleeps.
  void ActWithin(std::chrono::nanoseconds delay) noexcept;

  // Worker: will sleep until `until` unless woken; call before the last look
  // at the queues.
  void Announce(std::int64_t until) noexcept { wakeAt_.store(until, std::memory_order_seq_cst); }
  // Worker: found work after Announce; stays awake.
  void Abort() noexcept { wakeAt_.store(kAwake, std::memory_order_seq_cst); }
  // Worker: sleeps until the announced time or a signal; then awake.
  void Sleep();

  // The announced time, kAwake while the worker runs.
  std::int64_t WakeAt() const noexcept { return wakeAt_.load(std::memory_order_relaxed); }
  // Signals sent so far (for tests and benchmarks).
  std::uint64_t Signals() const noexcept { return signals_.load(std::memory_order_relaxed); }

 private:
  void Signal();

  std::atomic<std::int64_t> wakeAt_{kAwake};
  std::atomic<std::uint64_t> signals_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool signalled_ = false;  // guarded by mutex_
};

}  // namespace Quorin::Time::Service::Detail
