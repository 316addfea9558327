#include "TimerIds.h"

#include "TimerIdSpace.h"

namespace Quorin::Time::Testing::Detail {

Quorin::Detail::TimerIdSpace& TimerIds() {
  // Intentionally leaked: it must outlive every timer, static ones included.
  // Only the first call allocates, so only it can throw.
  static auto* const space = new Quorin::Detail::TimerIdSpace(1);
  return *space;
}

void SetNextTimerIdForTesting(std::uint64_t next) noexcept {
  TimerIds().SetNextForTesting(next);
}

void SetTimerIdLimitForTesting(std::size_t limit) noexcept {
  TimerIds().SetLimitForTesting(limit);
}

}  // namespace Quorin::Time::Testing::Detail
