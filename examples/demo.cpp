// The library's main job, end to end: an application's timer factory hands
// out deadline timers on the steady and the wall clock; each start calls one
// of its two callbacks, on the factory's worker thread, when its deadline is
// reached or when it is cancelled.
#include <core/TimerSimple.h>
#include <time/service/ThreadTimerFactory.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>

int main() {
  using namespace Quorin::Time;
  using namespace std::chrono_literals;

  // The application's factory: every timer it creates runs on one worker.
  Service::ThreadTimerFactory factory;
  const auto steady = factory.CreateSteadyClock();
  std::int64_t inCallbacksUs = 0;  // time spent in callbacks, added by the worker
  std::promise<void> expired, cancelled, wallReached;

  // 1. A deadline 50 ms from now, and a chronometer to see how long it took.
  const auto timer = factory.CreateSteadyDeadlineTimer();
  const auto chronometer = factory.CreateChronometer();
  const TimePoint deadline = steady->Now() + 50ms;
  timer->Start(
      deadline,
      [&] {
        {
          const Quorin::Core::TimerSimple inCallback(inCallbacksUs);
          std::printf(
              "steady timer: first callback (deadline reached) after %lld us, %lld us late\n",
              static_cast<long long>(chronometer->GetCurrentTimeStamp().count()),
              static_cast<long long>((steady->Now() - deadline).count()));
        }
        expired.set_value();
      },
      [&] {
        std::printf("steady timer: second callback (cancelled)\n");
        expired.set_value();
      });

  // 2. A second timer, started and cancelled at once: its second callback runs.
  const auto other = factory.CreateSteadyDeadlineTimer();
  TimerId* id = other->Start(
      steady->Now() + 1s,
      [&] {
        std::printf("other timer: first callback (deadline reached)\n");
        cancelled.set_value();
      },
      [&] {
        {
          const Quorin::Core::TimerSimple inCallback(inCallbacksUs);
          std::printf("other timer: second callback (cancelled before its 1 s deadline)\n");
        }
        cancelled.set_value();
      });
  std::printf("other timer: Cancel returned %s\n", other->Cancel(id) ? "true" : "false");

  // 3. A wall-clock deadline in whole seconds since 1970: the next second.
  const auto wall = factory.CreateSystemClock();
  const std::int64_t second = wall->ToTimeT(wall->Now()) + 1;
  const TimePoint wallDeadline = wall->FromTimeT(second);
  const auto wallTimer = factory.CreateSystemDeadlineTimer();
  wallTimer->Start(
      wallDeadline,
      [&] {
        {
          const Quorin::Core::TimerSimple inCallback(inCallbacksUs);
          std::printf("wall timer: first callback at time_t %lld, %lld us late\n",
                      static_cast<long long>(second),
                      static_cast<long long>((wall->Now() - wallDeadline).count()));
        }
        wallReached.set_value();
      },
      [&] {
        std::printf("wall timer: second callback (cancelled)\n");
        wallReached.set_value();
      });

  expired.get_future().wait();
  cancelled.get_future().wait();
  wallReached.get_future().wait();
  std::printf("time spent in callbacks: %lld us\n", static_cast<long long>(inCallbacksUs));
  return 0;
}
