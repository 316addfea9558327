// The client program of the package tests: uses each family of the library
// through its installed headers and fails (non-zero exit) if an answer is off.
#include <core/TimerSimple.h>
#include <time/ClockFactory.h>
#include <time/SystemClock.h>

#include <cstdint>
#include <cstdio>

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

  std::puts("quorin_time client ok");
  return 0;
}
