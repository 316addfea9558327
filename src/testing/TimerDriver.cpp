#include <time/testing/TimerDriver.h>

namespace Quorin::Time::Testing {

// Out of line, so that the vtable and type information live in the library.
TimerDriver::~TimerDriver() = default;

}  // namespace Quorin::Time::Testing
