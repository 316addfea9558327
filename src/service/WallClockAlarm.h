// WallClockAlarm.h: an alarm at an absolute time of the operating system's
// wall clock, for the deadlines of the library's own SystemClock.
//
// Private to the timer service. Why: a wall clock can be set, so its
// deadlines cannot be turned into steady-clock waits; polling it every
// Options::pollInterval costs wake-ups and up to an interval of lateness.
// Where the platform has an absolute wall-clock timer that also reports the
// clock being set, the worker waits for that instead (WorkerWake::Sleep).
//
// Platforms: Linux uses timerfd on CLOCK_REALTIME with TFD_TIMER_ABSTIME and
// TFD_TIMER_CANCEL_ON_SET. Everywhere else, and where the kernel refuses the
// timer, Supported() is false and every call does nothing: the worker polls
// the clock as it does for any other clock.
//
// Threads: the worker (or the thread that runs RunDue) alone uses an alarm.
#pragma once

#include <cstdint>

namespace Quorin::Time::Service::Detail {

class WallClockAlarm {
 public:
  // Never throws: an alarm that cannot be made is unsupported.
  WallClockAlarm() noexcept : WallClockAlarm(true) {}
  // `wanted` false: an unsupported alarm, for an engine whose driver cannot
  // wait for one (a loop driven through RunDue polls the wall clock).
  explicit WallClockAlarm(bool wanted) noexcept;
  WallClockAlarm(const WallClockAlarm&) = delete;
  WallClockAlarm& operator=(const WallClockAlarm&) = delete;
  ~WallClockAlarm();

  bool Supported() const noexcept { return handle_ >= 0; }

  // Rings when the wall clock reaches `micros` (microseconds since 1970-01-01
  // UTC, as SystemClock counts; a time already past rings at once), or when
  // the clock is set. Replaces any earlier time. False if the alarm could not
  // be set: poll instead.
  bool Arm(std::int64_t micros) noexcept;
  void Disarm() noexcept;
  // Whether it has rung since it was armed; disarms it if so (it rings once
  // per Arm).
  bool Rang() noexcept;

  // What WorkerWake waits on: a file descriptor on Linux; -1 if unsupported.
  int Handle() const noexcept { return handle_; }

 private:
  int handle_ = -1;
  bool armed_ = false;  // set and not yet rung
};

}  // namespace Quorin::Time::Service::Detail
