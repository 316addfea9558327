#include "TimerIds.h"

namespace Quorin::Time::Service::Detail {

Quorin::Detail::TimerIdSpace& TimerIds() {
  // Deliberately leaked: it must outlive every timer, static ones included.
  static auto* const space = new Quorin::Detail::TimerIdSpace(0);
  return *space;
}

void SetNextTimerIdForTesting(std::uint64_t next) {
  TimerIds().SetNextForTesting(next);
}

}  // namespace Quorin::Time::Service::Detail
