// TimerIds.h: the ids of the test double's starts.
//
// Private to the test-double library and its tests; not installed. Every
// ManualTimerFactory of the process draws its ids from one TimerIdSpace with
// tag 1 (odd ids; the timer service's are even), so no two pending starts of
// the process share an id, whichever factories made them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <time/testing/Export.h>

namespace Quorin::Detail {
class TimerIdSpace;
}

namespace Quorin::Time::Testing::Detail {

// The id space of every ManualTimerFactory. Never destroyed, so that timers
// that outlive static destruction may still release their ids.
Quorin::Detail::TimerIdSpace& TimerIds();

// Moves the counter that the next id is drawn from, so that tests can reach
// the wrap of the id space on every target. For tests only.
QUORIN_TIME_TESTING_API void SetNextTimerIdForTesting(std::uint64_t next) noexcept;

// Lowers the number of ids live at once (0: every value of the space), so
// that tests reach its exhaustion: a start beyond it throws
// std::length_error. For tests only.
QUORIN_TIME_TESTING_API void SetTimerIdLimitForTesting(std::size_t limit) noexcept;

}  // namespace Quorin::Time::Testing::Detail
