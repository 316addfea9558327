// Timers on a libuv loop: the driver runs the factory's RunDue in the
// callbacks of its uv_timer_t and uv_async_t, so every callback runs on the
// thread in uv_run.
#include <time/service/loops/LibuvLoop.h>

#include <uv.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Quorin::Time::Service::Loops::LibuvTimerDriver;

int main() {
  uv_loop_t loop;
  uv_loop_init(&loop);
  auto timers = std::make_unique<LibuvTimerDriver>(&loop);
  const auto idle = timers->Factory().CreateDurationTimer();
  const auto request = timers->Factory().CreateDurationTimer();
  idle->Start(
      30ms,
      [&] {
        std::puts("idle timeout: stopping the loop");
        uv_stop(&loop);
      },
      [] {});
  // From another thread: the driver's uv_async_t wakes the loop.
  std::thread other([&] {
    request->Start(
        10ms, [] { std::puts("request deadline passed"); }, [] {});
  });
  uv_run(&loop, UV_RUN_DEFAULT);  // until uv_stop
  other.join();
  timers.reset();                // closes the driver's handles...
  uv_run(&loop, UV_RUN_NOWAIT);  // ...which the loop frees
  return uv_loop_close(&loop) == 0 ? 0 : 1;
}
