// ServiceTimers.h: the timers that both factories of the service hand out,
// thin handles on the engine they share.
//
// Private to the timer service. Threads: as the engine's calls (any thread).
// Ownership: each timer holds the engine, which outlives every timer that
// holds it, the factory included.
#pragma once

#include <memory>

#include <time/Clock.h>
#include <time/Timer.h>

#include "ServiceEngine.h"

namespace Quorin::Time::Service::Detail {

// A duration timer on `engine`'s steady clock.
std::shared_ptr<IDurationTimer> MakeDurationTimer(std::shared_ptr<ServiceEngine> engine);
// A deadline timer on `clock` (not empty), which it keeps alive.
std::shared_ptr<IDeadlineTimer> MakeDeadlineTimer(std::shared_ptr<ServiceEngine> engine,
                                                  std::shared_ptr<IClock> clock);

}  // namespace Quorin::Time::Service::Detail
