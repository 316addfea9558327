// The core library in a few lines: the wall clock in whole seconds since
// 1970, the time a scope took added to a counter of microseconds, and the
// time elapsed since a chronometer was made. README.md shows this program
// from its first #include on.
#include <core/TimerSimple.h>
#include <time/Chronometer.h>
#include <time/SystemClock.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

int main() {
  Quorin::Time::SystemClock wall;
  std::int64_t seconds = wall.ToTimeT(wall.Now());  // whole seconds since 1970

  Quorin::Time::Chronometer chronometer;
  std::int64_t busyMicroseconds = 0;
  {
    // Adds the time spent in this scope to busyMicroseconds when it ends.
    Quorin::Core::TimerSimple scope(busyMicroseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the work
  }
  Quorin::Time::Duration elapsed = chronometer.GetCurrentTimeStamp();

  std::printf("%lld s since 1970; busy for %lld of the %lld us since the chronometer began\n",
              static_cast<long long>(seconds), static_cast<long long>(busyMicroseconds),
              static_cast<long long>(elapsed.count()));
}
