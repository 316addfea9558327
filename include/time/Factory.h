// Factory.h: the abstract timer factory and the combined factory.
//
// An application plugs its timers in by deriving from Factory and
// implementing CreateDurationTimer and CreateDeadlineTimer. In return it
// inherits CreateSteadyDeadlineTimer and CreateSystemDeadlineTimer, which
// obtain a clock through the virtual clock creator, hand it to
// CreateDeadlineTimer as a std::shared_ptr<IClock>, and return that result
// unchanged.
//
// Notes:
//   - With ClockFactory's own creators, the clock that CreateDeadlineTimer
//     receives is its only owner (use count 1): a timer that needs the clock
//     later keeps a copy; otherwise the clock is destroyed before the creator
//     returns.
//   - An empty clock from an overriding creator reaches CreateDeadlineTimer as
//     an empty pointer; nothing checks it.
//   - Exceptions from the clock creator or from CreateDeadlineTimer pass
//     through unchanged; the clock created for the call is released first.
#pragma once

#include <memory>

#include <time/Clock.h>
#include <time/ClockFactory.h>
#include <time/Export.h>
#include <time/Timer.h>

namespace Quorin::Time {

// Abstract factory of timers. Holds no data; moving one copies it.
class QUORIN_TIME_API TimerFactory {
 public:
  TimerFactory() noexcept;
  TimerFactory(const TimerFactory& other) noexcept;
  TimerFactory& operator=(const TimerFactory& other) noexcept;
  virtual ~TimerFactory();

  // A new duration timer. The library declares it and never calls it.
  virtual std::shared_ptr<IDurationTimer> CreateDurationTimer() = 0;
  // A new deadline timer driven by `clock`. A timer that reads the clock after
  // this call returns keeps its own copy of the pointer.
  virtual std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
      const std::shared_ptr<IClock>& clock) = 0;
  // A deadline timer on a monotonic clock.
  virtual std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() = 0;
  // A deadline timer on a wall clock.
  virtual std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() = 0;
};

// ClockFactory and TimerFactory joined. Abstract: a derived class implements
// CreateDurationTimer and CreateDeadlineTimer. Thread safety: the creators take
// no lock and are as safe as the derived class's own creators.
class QUORIN_TIME_API Factory : public ClockFactory, public TimerFactory {
 public:
  Factory() noexcept;
  Factory(const Factory& other) noexcept;
  Factory(Factory&& other) noexcept;
  Factory& operator=(const Factory& other) noexcept;
  Factory& operator=(Factory&& other) noexcept;
  ~Factory() override;

  // CreateDeadlineTimer(CreateSteadyClock()), the clock first; each is called
  // once, virtually.
  std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override;
  // CreateDeadlineTimer(CreateSystemClock()), the clock first; each is called
  // once, virtually.
  std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override;
};

}  // namespace Quorin::Time
