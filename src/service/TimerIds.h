// TimerIds.h: the ids of the timer service's starts, shared by every factory.
//
// Private to the timer service. One TimerIdSpace for the whole process, with
// tag 0 (even ids; the test double's are odd), so that no two factories hand
// out the same id while both starts are pending. An id is acquired when a
// start is accepted and released when it is cancelled or its callback begins.
#pragma once

#include <time/service/Export.h>

#include <cstdint>

#include "../core/TimerIdSpace.h"

namespace Quorin::Time::Service::Detail {

// The process-wide id space. Never destroyed, so that timers used during
// static destruction still have it. Safe from any thread.
Quorin::Detail::TimerIdSpace& TimerIds();

// Moves the counter that the next start's id is drawn from, so that tests
// can reach the wrap of the id space on every target. For tests only: call
// it while no start is pending, or ids may meet pending ones where pointers
// hold 64 bits.
QUORIN_TIME_SERVICE_API void SetNextTimerIdForTesting(std::uint64_t next);

}  // namespace Quorin::Time::Service::Detail
