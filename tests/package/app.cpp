// The client program of the package tests: uses each family of the library
// through its installed headers and fails (non-zero exit) if an answer is off.
#include <core/TimerSimple.h>
#include <time/ClockFactory.h>
#include <time/SystemClock.h>

#include <cstdint>
#include <cstdio>

// QUORIN_TIME_CLIENT_SERVICE and QUORIN_TIME_CLIENT_TESTING: the client links
// that companion library and makes one start on its factory.
#if defined(QUORIN_TIME_CLIENT_SERVICE)
#include <time/service/ThreadTimerFactory.h>

#include <chrono>
#include <future>

bool ServiceWorks() {
  Quorin::Time::Service::ThreadTimerFactory service;
  std::promise<void> done;
  const auto timer = service.CreateSteadyDeadlineTimer();
  timer->Start(
      Quorin::Time::TimePoint{}, [&] { done.set_value(); }, nullptr);
  return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}
#endif

#if defined(QUORIN_TIME_CLIENT_TESTING)
#include <time/testing/ManualTimerFactory.h>

bool TestingWorks() {
  Quorin::Time::Testing::ManualTimerFactory manual;
  bool fired = false;
  const auto manualTimer = manual.CreateDurationTimer();
  manualTimer->Start(
      Quorin::Time::Duration(5), [&] { fired = true; }, nullptr);
  return manual.Advance(Quorin::Time::Duration(5)) == 1 && fired;
}
#endif

int main() {
  const Quorin::Time::SystemClock wall;
  const std::int64_t seconds = 1700000000;
  if (wall.ToTimeT(wall.FromTimeT(seconds)) != seconds) {
    std::puts("wall-clock round trip failed");
    return 1;
  }

  Quorin::Time::ClockFactory factory;
  const auto chronometer = factory.CreateChronometer();
  std::int64_t microseconds = 0;
  { const Quorin::Core::TimerSimple scope(microseconds); }
  if (microseconds < 0 || chronometer->GetCurrentTimeStamp().count() < 0) {
    std::puts("elapsed time is negative");
    return 1;
  }

#if defined(QUORIN_TIME_CLIENT_SERVICE)
  if (!ServiceWorks()) {
    std::puts("the timer service failed");
    return 1;
  }
#endif
#if defined(QUORIN_TIME_CLIENT_TESTING)
  if (!TestingWorks()) {
    std::puts("the test doubles failed");
    return 1;
  }
#endif

  std::puts("quorin_time client ok");
  return 0;
}
