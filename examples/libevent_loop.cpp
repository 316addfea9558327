// Timers on a libevent event_base: the driver runs the factory's RunDue in
// the callbacks of its timer event and wake event, so every callback runs
// on the thread in event_base_dispatch. No libevent threading is needed.
#include <time/service/loops/LibeventLoop.h>

#include <event2/event.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Quorin::Time::Service::Loops::LibeventTimerDriver;

int main() {
  event_base* base = event_base_new();
  auto timers = std::make_unique<LibeventTimerDriver>(base);
  const auto idle = timers->Factory().CreateDurationTimer();
  const auto request = timers->Factory().CreateDurationTimer();
  idle->Start(
      30ms,
      [&] {
        std::puts("idle timeout: leaving the loop");
        event_base_loopexit(base, nullptr);
      },
      [] {});
  // From another thread: the driver's socket pair wakes the base.
  std::thread other([&] {
    request->Start(
        10ms, [] { std::puts("request deadline passed"); }, [] {});
  });
  event_base_dispatch(base);  // until event_base_loopexit
  other.join();
  timers.reset();  // before the base
  event_base_free(base);
}
