// Sync.h: the atomics, mutexes, condition variables and thread operations
// that the timer service's engine uses, under names of its own.
//
// Private to the timer service. In the product these are exactly the
// standard types. A test build of the engine may define
// QUORIN_TIME_SERVICE_SCHEDULED and supply its own versions, which hand
// every atomic step, lock and wait to a scheduler that runs one thread at a
// time. Another may define QUORIN_TIME_SERVICE_COUNTED: the standard
// types, with every lock and wait counted per thread (CountedSync.h). The
// engine's code is the same in every build.
//
// Notes:
//   - Memory orders are the standard std::memory_order values in every build.
//   - Thread ids are the standard ones in every build.
#pragma once

#if defined(QUORIN_TIME_SERVICE_SCHEDULED)
#include "ScheduledSync.h"
#elif defined(QUORIN_TIME_SERVICE_COUNTED)
#include "CountedSync.h"
#else

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quorin::Time::Service::Detail {

template <typename T>
using Atomic = std::atomic<T>;
using Mutex = std::mutex;
using CondVar = std::condition_variable;
using Thread = std::thread;

// Lets another thread run (a push under way elsewhere hides what follows it).
inline void YieldThread() noexcept {
  std::this_thread::yield();
}

}  // namespace Quorin::Time::Service::Detail

#endif
