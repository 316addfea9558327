// The road of one deadline timer. An application factory derived from Factory
// (polling_timer.h) hands out a timer of the application's own, which the
// main thread drives by polling the factory; Start routes its completion to
// one of two plain callbacks.
#include <time/Factory.h>
#include <time/Timer.h>

#include "polling_timer.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {
using namespace Quorin::Time;
using PollingExample::PollingFactory;
using PollingExample::PollingTimer;

long long Micros(Duration d) {
  return static_cast<long long>(d.count());
}

}  // namespace

int main() {
  PollingFactory factory;
  const std::shared_ptr<IDeadlineTimer> timer = factory.CreateSteadyDeadlineTimer();
  auto& polling = dynamic_cast<PollingTimer&>(*timer);

  std::string ran = "no callback";
  const auto onFirstOutcome = [&ran] { ran = "onFirstOutcome (deadline reached)"; };
  const auto onSecondOutcome = [&ran] { ran = "onSecondOutcome (cancelled)"; };

  const TimePoint start = polling.Clock().Now();
  const TimePoint deadline = start + std::chrono::milliseconds(3);
  TimerId* id = timer->Start(deadline, onFirstOutcome, onSecondOutcome);
  std::printf("started: deadline %lld us ahead on the timer's steady clock, pending: %s\n",
              Micros(deadline - start), polling.IsPending(id) ? "yes" : "no");

  while (factory.Poll() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::printf("completed %lld us after the start: %s ran\n", Micros(polling.Clock().Now() - start),
              ran.c_str());
  const bool deadlineRan = ran.rfind("onFirstOutcome", 0) == 0;

  // A second start, cancelled before its deadline, takes the other callback,
  // which the next poll runs: Cancel itself runs no callback.
  id = timer->Start(polling.Clock().Now() + std::chrono::seconds(1), onFirstOutcome,
                    onSecondOutcome);
  const bool cancelled = polling.Cancel(id);
  const bool deferred = ran.rfind("onFirstOutcome", 0) == 0;
  std::printf("second start cancelled: %s; pending afterwards: %s\n", cancelled ? "yes" : "no",
              polling.IsPending(id) ? "yes" : "no");
  const std::size_t delivered = factory.Poll();
  std::printf("the next poll ran %zu callback: %s ran\n", delivered, ran.c_str());

  return deadlineRan && cancelled && deferred && ran.rfind("onSecondOutcome", 0) == 0 ? 0 : 1;
}
