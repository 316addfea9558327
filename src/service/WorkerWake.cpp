#include "WorkerWake.h"

#include <algorithm>
#include <ratio>

#include "../core/Wrapping.h"

namespace Quorin::Time::Service::Detail {

namespace {

using StdSteady = std::chrono::steady_clock;
static_assert(std::ratio_equal<StdSteady::period, std::nano>::value,
              "steady times are nanoseconds");

}  // namespace

std::int64_t WorkerWake::Now() noexcept {
  return StdSteady::now().time_since_epoch().count();
}

void WorkerWake::ActBy(std::int64_t deadline) noexcept {
  std::int64_t announced = wakeAt_.load(std::memory_order_seq_cst);
  while (deadline < announced) {
    if (wakeAt_.compare_exchange_weak(announced, deadline, std::memory_order_seq_cst)) {
      Signal();
      return;
    }
  }
}

void WorkerWake::ActWithin(std::chrono::nanoseconds delay) noexcept {
  if (wakeAt_.load(std::memory_order_seq_cst) == kAwake) return;
  ActBy(Quorin::Detail::SaturatingAdd(Now(), delay.count()));
}

void WorkerWake::Signal() {
  signals_.fetch_add(1, std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  wake_.notify_one();
}

void WorkerWake::Sleep() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::int64_t now = Now();
    const std::int64_t longest = std::chrono::nanoseconds(kLongestWait).count();
    const std::int64_t until = std::min(wakeAt_.load(std::memory_order_seq_cst),
                                        Quorin::Detail::SaturatingAdd(now, longest));
    // The deadline may be lowered by a producer meanwhile: it then signals.
    wake_.wait_until(lock, StdSteady::time_point(StdSteady::duration(until)),
                     [this] { return signalled_; });
    signalled_ = false;
  }
  wakeAt_.store(kAwake, std::memory_order_seq_cst);
}

}  // namespace Quorin::Time::Service::Detail
