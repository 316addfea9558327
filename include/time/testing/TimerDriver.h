// TimerDriver.h: what the timer conformance suite needs of a factory under
// test: a way to create and destroy it and to move its time on.
//
// Applications implement it for their own factory and hand it to the suite
// in <time/testing/TimerConformance.h>, which states what each member must do.
#pragma once

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/testing/Export.h>

namespace Quorin::Time::Testing {

// Creates and drives the factories that the conformance suite checks.
class QUORIN_TIME_TESTING_API TimerDriver {
 public:
  virtual ~TimerDriver();
  // Destroys the previous factory, if any; the new one is owned by the driver.
  virtual Factory& NewFactory() = 0;
  // Destroys the current factory (nothing, if there is none).
  virtual void DestroyFactory() = 0;
  // Moves the factory's clocks on by `step` (a real-time driver waits).
  virtual void Advance(Duration step) = 0;
  // Lets queued completions run, without moving time.
  virtual void Settle() = 0;
};

}  // namespace Quorin::Time::Testing
