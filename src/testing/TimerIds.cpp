#include "TimerIds.h"

#include "../core/TimerIdSpace.h"

namespace Quorin::Time::Testing::Detail {

Quorin::Detail::TimerIdSpace& TimerIds() noexcept {
  // Intentionally leaked: it must outlive every timer, static ones included.
  static auto* const space =
      new Quorin::Detail::TimerIdSpace(1);  // NOLINT(cppcoreguidelines-owning-memory)
  return *space;
}

void SetNextTimerIdForTesting(std::uint64_t next) noexcept {
  TimerIds().SetNextForTesting(next);
}

}  // namespace Quorin::Time::Testing::Detail
