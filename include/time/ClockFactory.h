// ClockFactory.h: clocks and chronometers handed out as shared objects.
//
// Each creator makes a fresh object in one allocation (counts and object in
// one block, as std::make_shared does) and returns it as the only owner
// (use count 1) of a shared pointer to its interface. The factory keeps no
// reference to what it creates, so either may outlive the other.
//
// Notes:
//   - The creators are virtual: a derived factory may hand out clocks of its
//     own, and Factory's deadline-timer creators obtain their clocks through
//     them.
//   - Allocation failure throws std::bad_alloc; nothing is created then. No
//     creator returns an empty pointer.
#pragma once

#include <memory>

#include <time/Chronometer.h>
#include <time/Clock.h>
#include <time/Export.h>

namespace Quorin::Time {

// Concrete and stateless; copies create exactly what the original creates.
// Moving a ClockFactory copies it. Thread safety: the creators touch no shared
// state and may be called from any number of threads at once.
class QUORIN_TIME_API ClockFactory {
 public:
  ClockFactory() noexcept;
  ClockFactory(const ClockFactory& other) noexcept;
  ClockFactory& operator=(const ClockFactory& other) noexcept;
  virtual ~ClockFactory();

  // A new SteadyClock.
  virtual std::shared_ptr<ISteadyClock> CreateSteadyClock();
  // A new SystemClock.
  virtual std::shared_ptr<ISystemClock> CreateSystemClock();
  // A new Chronometer, whose measurement starts during this call.
  virtual std::shared_ptr<IChronometer> CreateChronometer();
};

}  // namespace Quorin::Time
