#include "WorkerWake.h"

#include <algorithm>
#include <array>
#include <ratio>
#include <system_error>
#include <utility>

#include "../core/Saturating.h"

#if defined(__linux__) && !defined(QUORIN_TIME_SERVICE_SCHEDULED)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

namespace Quorin::Time::Service::Detail {

namespace {

using StdSteady = std::chrono::steady_clock;
static_assert(std::ratio_equal<StdSteady::period, std::nano>::value,
              "steady times are nanoseconds");

// The announced time, cut to kLongestWait from now.
std::int64_t SleepUntil(std::int64_t announced) noexcept {
  const std::int64_t longest = std::chrono::nanoseconds(WorkerWake::kLongestWait).count();
  return std::min(announced, Quorin::Detail::SaturatingAdd(WorkerWake::Now(), longest));
}

}  // namespace

std::int64_t WorkerWake::Now() noexcept {
#if defined(QUORIN_TIME_SERVICE_SCHEDULED)
  return Dsched::Now();  // the schedule's virtual steady clock
#else
  return StdSteady::now().time_since_epoch().count();
#endif
}

void WorkerWake::ActBy(std::int64_t deadline) noexcept {
  // A deadline far in the past (a start at the clock's minimum) must neither
  // pass for kAwake nor overflow the sleeper's arithmetic.
  deadline = std::max(deadline, kAtOnce);
  std::int64_t announced = wakeAt_.load(std::memory_order_seq_cst);
  while (deadline < announced) {
    if (wakeAt_.compare_exchange_weak(announced, deadline, std::memory_order_seq_cst)) {
      Signal();
      return;
    }
  }
}

WorkerWake::WorkerWake(std::function<void()> signal)
    : loopSignal_(std::move(signal)), loop_(true) {}

void WorkerWake::ActWithin(std::chrono::nanoseconds delay, std::int64_t deadline) noexcept {
  if (wakeAt_.load(std::memory_order_seq_cst) == kAwake) return;
  // No delay (a loop's requests): at once. Any time not after now means
  // that to the sleeper and to TimeUntilDue alike, so the earliest serves
  // and the clock is not read: a loop thread's churn would otherwise read
  // it once more per start and per cancel.
  if (delay <= std::chrono::nanoseconds::zero()) {
    ActBy(kAtOnce);
    return;
  }
  ActBy(std::min(deadline, Quorin::Detail::SaturatingAdd(Now(), delay.count())));
}

#if defined(__linux__) && !defined(QUORIN_TIME_SERVICE_SCHEDULED)  // --------------------

WorkerWake::WorkerWake() : event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (event_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WorkerWake::~WorkerWake() {
  if (event_ >= 0) close(event_);
}

void WorkerWake::Signal() {
  signals_.fetch_add(1, std::memory_order_relaxed);  // a count only
  if (loop_) {
    if (loopSignal_) loopSignal_();
    return;
  }
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the worker is woken anyway.
  const ssize_t written = write(event_, &one, sizeof one);
  (void)written;
}

void WorkerWake::Sleep(WallClockAlarm* alarm) {
  // A lowered deadline comes with a signal, so reading it once is enough.
  const std::int64_t until = SleepUntil(wakeAt_.load(std::memory_order_seq_cst));
  const std::int64_t now = Now();
  const std::int64_t wait = until > now ? until - now : 0;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  timespec timeout{};
  timeout.tv_sec = static_cast<std::time_t>(wait / kNanosPerSecond);
  timeout.tv_nsec = static_cast<long>(wait % kNanosPerSecond);
  std::array<pollfd, 2> waits = {{{event_, POLLIN, 0}, {-1, POLLIN, 0}}};
  nfds_t count = 1;
  if (alarm != nullptr && alarm->Supported()) {
    waits[1].fd = alarm->Handle();
    count = 2;
  }
  ppoll(waits.data(), count, &timeout, nullptr);  // EINTR: wakes early, harmless
  std::uint64_t drained = 0;
  const ssize_t got = read(event_, &drained, sizeof drained);  // nothing to read: fine
  (void)got;
  wakeAt_.store(kAwake, std::memory_order_seq_cst);
}

#else  // ------------------------------------------------------------------

WorkerWake::WorkerWake() = default;
WorkerWake::~WorkerWake() = default;

void WorkerWake::Signal() {
  signals_.fetch_add(1, std::memory_order_relaxed);  // a count only
  if (loop_) {
    if (loopSignal_) loopSignal_();
    return;
  }
  {
    const std::lock_guard<Mutex> lock(mutex_);
    signalled_ = true;
  }
  wake_.notify_one();
}

void WorkerWake::Sleep(WallClockAlarm* /*alarm*/) {
  {
    std::unique_lock<Mutex> lock(mutex_);
    const std::int64_t until = SleepUntil(wakeAt_.load(std::memory_order_seq_cst));
    wake_.wait_until(lock, StdSteady::time_point(StdSteady::duration(until)),
                     [this] { return signalled_; });
    signalled_ = false;
  }
  wakeAt_.store(kAwake, std::memory_order_seq_cst);
}

#endif  // -----------------------------------------------------------------

}  // namespace Quorin::Time::Service::Detail
