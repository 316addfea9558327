#include "TimerIds.h"

namespace Quorin::Time::Service::Detail {

Quorin::Detail::TimerIdSpace& TimerIds() noexcept {
  // Deliberately leaked: it must outlive every timer, static ones included.
  static auto* const space =
      new Quorin::Detail::TimerIdSpace(0);  // NOLINT(cppcoreguidelines-owning-memory)
  return *space;
}

void SetNextTimerIdForTesting(std::uint64_t next) {
  TimerIds().SetNextForTesting(next);
}

}  // namespace Quorin::Time::Service::Detail
