/*
 * Measures elapsed time as the object's own clock reading, taken through the IClock interface,
 * minus the stored start_. The rest is defaulted special members.
 */
#include <time/Chronometer.h>

#include "../core/Wrapping.h"

namespace Quorin::Time {

IChronometer::IChronometer() noexcept = default;
IChronometer::IChronometer(const IChronometer&) noexcept = default;
IChronometer::IChronometer(IChronometer&&) noexcept = default;
IChronometer& IChronometer::operator=(const IChronometer&) noexcept = default;
IChronometer& IChronometer::operator=(IChronometer&&) noexcept = default;
IChronometer::~IChronometer() = default;

Chronometer::Chronometer() noexcept = default;
Chronometer::Chronometer(const Chronometer&) noexcept = default;
Chronometer::Chronometer(Chronometer&&) noexcept = default;
Chronometer& Chronometer::operator=(const Chronometer&) noexcept = default;
Chronometer& Chronometer::operator=(Chronometer&&) noexcept = default;
Chronometer::~Chronometer() = default;

// Subtracts raw counts through WrapSub, since chrono's own operator overflows a signed integer,
// which is undefined, for points too far apart. A reading of 1'250 with start_ at 1'000 gives 250.
Duration Chronometer::GetCurrentTimeStamp() const noexcept {
  const TimePoint now = static_cast<const IClock&>(*this).Now();
  return Duration(
      Detail::WrapSub(now.time_since_epoch().count(), start_.time_since_epoch().count()));
}

}  // namespace Quorin::Time
