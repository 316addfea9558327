#include <time/Factory.h>

#include <memory>

namespace Quorin::Time {

TimerFactory::TimerFactory() noexcept = default;
TimerFactory::TimerFactory(const TimerFactory&) noexcept = default;
TimerFactory& TimerFactory::operator=(const TimerFactory&) noexcept = default;
TimerFactory::~TimerFactory() = default;

Factory::Factory() noexcept = default;
Factory::Factory(const Factory&) noexcept = default;
Factory::Factory(Factory&&) noexcept = default;
Factory& Factory::operator=(const Factory&) noexcept = default;
Factory& Factory::operator=(Factory&&) noexcept = default;
Factory::~Factory() = default;

// The clock travels as temporaries of the return expression: both are
// released only after CreateDeadlineTimer has returned (or thrown).
std::shared_ptr<IDeadlineTimer> Factory::CreateSteadyDeadlineTimer() {
  return CreateDeadlineTimer(std::shared_ptr<IClock>(CreateSteadyClock()));
}

std::shared_ptr<IDeadlineTimer> Factory::CreateSystemDeadlineTimer() {
  return CreateDeadlineTimer(std::shared_ptr<IClock>(CreateSystemClock()));
}

}  // namespace Quorin::Time
