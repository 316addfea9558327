// Targets.h: the two factories that the differential test compares with the model.
#pragma once

#include <memory>

#include "Runner.h"

namespace Quorin::Time::ModelTest {

// ManualTimerFactory: its own clocks; delivers on Advance, on the caller's thread.
std::unique_ptr<Target> MakeManualTarget();

// ThreadTimerFactory with its clock creators overridden to hand out manual
// clocks, polled every millisecond; delivers on its worker.
std::unique_ptr<Target> MakeServiceTarget();

// LoopTimerFactory on the same manual clocks, driven by a loop thread of the
// target's own (RunDue, then a wait until TimeUntilDue or a wake); every
// request comes from the runner's thread, off the loop.
std::unique_ptr<Target> MakeLoopTarget();

}  // namespace Quorin::Time::ModelTest
