// Reads both clocks, converts the wall time to whole seconds and back, and
// measures a chronometer and a scoped accumulator.
#include <core/TimerSimple.h>
#include <time/Chronometer.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>

#include <cstdint>
#include <cstdio>
#include <thread>

int main() {
  using namespace Quorin::Time;

  const SystemClock wall;
  const TimePoint wallNow = wall.Now();
  const std::int64_t seconds = wall.ToTimeT(wallNow);
  std::printf("wall clock: %lld us since 1970-01-01 UTC = %lld s; back: %lld us\n",
              static_cast<long long>(wallNow.time_since_epoch().count()),
              static_cast<long long>(seconds),
              static_cast<long long>(wall.FromTimeT(seconds).time_since_epoch().count()));

  const SteadyClock steady;
  std::printf("steady clock: %lld us since the counter's origin\n",
              static_cast<long long>(steady.Now().time_since_epoch().count()));

  const Chronometer chronometer;
  std::int64_t inScopes = 0;
  for (int i = 0; i < 3; ++i) {
    const Quorin::Core::TimerSimple scope(inScopes);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("three 2 ms scopes added %lld us to the counter\n", static_cast<long long>(inScopes));
  std::printf("chronometer: %lld us since it was created\n",
              static_cast<long long>(chronometer.GetCurrentTimeStamp().count()));
  return 0;
}
