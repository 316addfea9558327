// The drivers of ServiceEngine: the service's own worker (Run) and an
// application's loop (RunDue, TimeUntilDue). Both run the same delivery
// round (DeliveryRound.h) and announce when the next is due
// (RoundAndAnnounce); the worker then sleeps until that time or a wake
// (WorkerWake), the loop asks TimeUntilDue and waits as it likes.
//
// Sleeping: the driver announces when it will run by itself (the earliest
// steady key or wheel slot, or the next read of a polled clock), then looks
// at its request rings once more; requests made after that see the
// announced time and signal only if they must act sooner (WorkerWake.h).
// After a round that took in requests the worker wakes again within
// kRequestDelay by itself, so that the requests of a churn need no signal
// (a round that only ran due starts does not: a request after it signals if
// it must); a loop gets no such delay: a queued request makes TimeUntilDue
// zero.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "ServiceEngine.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

void ServiceEngine::Run() noexcept {
#if defined(__linux__)
  // The kernel may defer a timed wait's wake-up by the thread's timer slack
  // (50 us by default) to batch wake-ups; a timer thread wants none.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  workerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  Lock lock(mutex_);
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (!RoundAndAnnounce(lock, true)) continue;
    lock.unlock();
    wake_.Sleep(alarm_.Supported() ? &alarm_ : nullptr);
    alarm_.Rang();  // consumed; the next round re-reads and re-arms
    lock.lock();
  }
}

std::size_t ServiceEngine::RunDue() noexcept {
  Lock lock(mutex_);
  if (delivering_ || stopping_.load(std::memory_order_relaxed)) return 0;
  delivering_ = true;
  // Relaxed: read by this thread (MakeRoom) and, under the mutex, by the
  // loop's teardown.
  workerThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Awake while it runs: requests made meanwhile need no signal, and the
  // round's end looks at them (RoundAndAnnounce).
  wake_.Abort();
  const std::size_t before = round_.Delivered();
  if (!stopping_.load(std::memory_order_relaxed)) RoundAndAnnounce(lock, false);
  const std::size_t ran = round_.Delivered() - before;
  delivering_ = false;
  callbacks_.NotifyIdle();
  return ran;
}

std::chrono::nanoseconds ServiceEngine::TimeUntilDue() const noexcept {
  // Relaxed: the announced time is only advice; a request made after the
  // announcement lowers it (seq_cst, WorkerWake::ActBy) or is seen queued.
  const std::int64_t until = wake_.WakeAt();
  if (until == WorkerWake::kAwake || intake_.AnyQueued()) return std::chrono::nanoseconds::zero();
  if (until == kMax) return std::chrono::nanoseconds::max();
  const std::int64_t now = WorkerWake::Now();
  return std::chrono::nanoseconds(until > now ? until - now : 0);
}

bool ServiceEngine::RoundAndAnnounce(Lock& lock, bool linger) noexcept {
  const bool tookRequests = round_.Run(lock);
  if (stopping_.load(std::memory_order_relaxed)) return false;
  if (!cancelled_.Empty() || repoll_) return false;
  const std::int64_t now = WorkerWake::Now();
  std::int64_t until = round_.NextWake();
  if (linger) {
    if (tookRequests) {
      lingerUntil_ = now + std::chrono::nanoseconds(kRequestDelay).count();
    }
    if (lingerUntil_ > now) until = std::min(until, lingerUntil_);
  }
  if (until <= now) return false;
  // Announced before the last look at the requests: a push after that
  // look sees the announced time.
  wake_.Announce(until);
  if (!intake_.Empty()) {
    wake_.Abort();
    return false;
  }
  return true;
}

}  // namespace Quorin::Time::Service::Detail
