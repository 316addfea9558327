// ServiceLimits.h: the test hook that lowers the number of starts the timer
// service keeps pending at once.
//
// Private to the timer service and its tests; not installed. The limit is the
// process's, shared by every ThreadTimerFactory (their starts' records come
// from one store): where ids hold 32 bits it counts the records held
// (2^19 by default), where they hold 64 bits the records made (2^31 by
// default). A start beyond it throws std::length_error from StartWithReason
// and starts nothing. Safe from any thread; meant to be set while no start is
// made.
#pragma once

#include <cstdint>

#include <time/service/Export.h>

namespace Quorin::Time::Service::Detail {

// Lowers the limit to `limit` records; 0 restores the default. For tests.
QUORIN_TIME_SERVICE_API void SetStartLimitForTesting(std::uint32_t limit) noexcept;

}  // namespace Quorin::Time::Service::Detail
