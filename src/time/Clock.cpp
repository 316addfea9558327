/*
 * Gives the two clock interfaces their defaulted constructors, assignments and destructors out of
 * line, so these are compiled here once instead of in the sources that include the header.
 */
#include <time/Clock.h>

namespace Quorin::Time {

IClock::IClock() noexcept = default;
IClock::IClock(const IClock&) noexcept = default;
IClock& IClock::operator=(const IClock&) noexcept = default;
IClock::~IClock() = default;

ISystemClock::ISystemClock() noexcept = default;
ISystemClock::ISystemClock(const ISystemClock&) noexcept = default;
ISystemClock::ISystemClock(ISystemClock&&) noexcept = default;
ISystemClock& ISystemClock::operator=(const ISystemClock&) noexcept = default;
ISystemClock& ISystemClock::operator=(ISystemClock&&) noexcept = default;
ISystemClock::~ISystemClock() = default;

}  // namespace Quorin::Time
