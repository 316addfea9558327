/*
 * Creates clocks and chronometers and hands them out as shared pointers to their interfaces, so
 * callers don't depend on the concrete classes.
 */
#include <time/ClockFactory.h>

#include <memory>

#include <time/Chronometer.h>
#include <time/SteadyClock.h>
#include <time/SystemClock.h>

namespace Quorin::Time {

ClockFactory::ClockFactory() noexcept = default;
ClockFactory::ClockFactory(const ClockFactory&) noexcept = default;
ClockFactory& ClockFactory::operator=(const ClockFactory&) noexcept = default;
ClockFactory::~ClockFactory() = default;

// Every call makes a new object; make_shared puts it and its reference counts in one allocation,
// and std::bad_alloc reaches the caller.
std::shared_ptr<ISteadyClock> ClockFactory::CreateSteadyClock() {
  return std::make_shared<SteadyClock>();
}

std::shared_ptr<ISystemClock> ClockFactory::CreateSystemClock() {
  return std::make_shared<SystemClock>();
}

std::shared_ptr<IChronometer> ClockFactory::CreateChronometer() {
  return std::make_shared<Chronometer>();
}

}  // namespace Quorin::Time
