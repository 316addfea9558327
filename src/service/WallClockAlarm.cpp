#include "WallClockAlarm.h"

#if defined(__linux__) && !defined(QUORIN_TIME_SERVICE_SCHEDULED)

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace Quorin::Time::Service::Detail {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr long kNanosPerMicro = 1000;

// `micros` as a timespec, clamped to what time_t holds (32 bits on some
// targets) and to 1970: an earlier time is just as past.
timespec ToTimespec(std::int64_t micros) noexcept {
  timespec when{};
  if (micros <= 0) {
    when.tv_nsec = 1;  // 0 would disarm
    return when;
  }
  const std::int64_t seconds = micros / kMicrosPerSecond;
  constexpr auto kLatest = static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max());
  if (seconds > kLatest) {
    when.tv_sec = std::numeric_limits<std::time_t>::max();
    return when;
  }
  when.tv_sec = static_cast<std::time_t>(seconds);
  when.tv_nsec = static_cast<long>(micros % kMicrosPerSecond) * kNanosPerMicro;
  if (when.tv_sec == 0 && when.tv_nsec == 0) when.tv_nsec = 1;
  return when;
}

}  // namespace

WallClockAlarm::WallClockAlarm(bool wanted) noexcept
    : handle_(wanted ? timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC) : -1) {}

WallClockAlarm::~WallClockAlarm() {
  if (handle_ >= 0) close(handle_);
}

bool WallClockAlarm::Arm(std::int64_t micros) noexcept {
  if (handle_ < 0) return false;
  itimerspec setting{};
  setting.it_value = ToTimespec(micros);
  armed_ =
      timerfd_settime(handle_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &setting, nullptr) == 0;
  return armed_;
}

void WallClockAlarm::Disarm() noexcept {
  if (!armed_) return;
  const itimerspec setting{};
  timerfd_settime(handle_, 0, &setting, nullptr);
  armed_ = false;
}

bool WallClockAlarm::Rang() noexcept {
  if (!armed_) return false;  // no system call on the worker's every wake-up
  std::uint64_t expirations = 0;
  // ECANCELED: the clock was set, which counts as ringing (re-read it).
  const ssize_t got = read(handle_, &expirations, sizeof expirations);
  const bool rang =
      got == static_cast<ssize_t>(sizeof expirations) || (got < 0 && errno == ECANCELED);
  if (rang) armed_ = false;  // one shot: the worker arms it again
  return rang;
}

}  // namespace Quorin::Time::Service::Detail

#else  // no absolute wall-clock timer: the worker polls

namespace Quorin::Time::Service::Detail {

WallClockAlarm::WallClockAlarm(bool /*wanted*/) noexcept {}
WallClockAlarm::~WallClockAlarm() = default;
bool WallClockAlarm::Arm(std::int64_t /*micros*/) noexcept {
  return armed_;
}
void WallClockAlarm::Disarm() noexcept {
  armed_ = false;
}
bool WallClockAlarm::Rang() noexcept {
  return armed_;
}

}  // namespace Quorin::Time::Service::Detail

#endif
