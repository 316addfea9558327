// The timer service in a few lines: a deadline 50 ms away on the steady
// clock, reached on the service's worker thread. README.md shows this
// program from its first #include on.
#include <time/SteadyClock.h>
#include <time/service/ThreadTimerFactory.h>

#include <chrono>
#include <cstdio>
#include <future>

int main() {
  std::promise<void> done;  // declared first: outlives the timer and its callbacks
  Quorin::Time::Service::ThreadTimerFactory factory;
  auto timer = factory.CreateSteadyDeadlineTimer();
  Quorin::Time::SteadyClock clock;
  timer->Start(
      clock.Now() + std::chrono::milliseconds(50),
      [&] {
        std::puts("the time was reached");  // on the worker thread
        done.set_value();
      },
      [&] {
        std::puts("cancelled");  // on Cancel, or when the timer or factory goes first
        done.set_value();
      });
  done.get_future().wait();
}
