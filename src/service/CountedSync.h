// CountedSync.h: the engine's atomics, mutexes, condition variables and
// thread operations in the counted test build (QUORIN_TIME_SERVICE_COUNTED,
// included by Sync.h instead of the standard types).
//
// Private to the timer service's tests. The standard types, except that every
// lock of a Mutex (lock or a successful try_lock) and every wait (a
// condition wait, YieldThread) is counted for the thread that makes it, so a
// test sees which calls of the engine take a lock or wait, not only whether
// they finish. The counts are the calling thread's own: no other thread
// writes them, and they need no atomics.
//
// Notes:
//   - CondVar is std::condition_variable_any, as it waits on a lock of the
//     counted Mutex; the engine's code is the same as in the product.
//   - Only test builds that define QUORIN_TIME_SERVICE_COUNTED see this
//     header (tests/service, the loop-thread tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Quorin::Time::Service::Detail {

// The calling thread's counts since it began.
struct SyncCounts {
  std::uint64_t locks = 0;  // Mutex acquisitions
  std::uint64_t waits = 0;  // condition waits and YieldThread calls
};
inline SyncCounts& ThreadSyncCounts() noexcept {
  thread_local SyncCounts counts;
  return counts;
}

template <typename T>
using Atomic = std::atomic<T>;
using Thread = std::thread;

class Mutex {
 public:
  void lock() {
    ++ThreadSyncCounts().locks;
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    ++ThreadSyncCounts().locks;
    return true;
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class CondVar {
 public:
  template <typename Lock>
  void wait(Lock& lock) {
    ++ThreadSyncCounts().waits;
    cv_.wait(lock);
  }
  template <typename Lock, typename Rep, typename Period>
  std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    ++ThreadSyncCounts().waits;
    return cv_.wait_for(lock, timeout);
  }
  template <typename Lock, typename Clock, typename Duration, typename Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& until,
                  Predicate ready) {
    ++ThreadSyncCounts().waits;
    return cv_.wait_until(lock, until, ready);
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

inline void YieldThread() noexcept {
  ++ThreadSyncCounts().waits;
  std::this_thread::yield();
}

}  // namespace Quorin::Time::Service::Detail
