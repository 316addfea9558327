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

}  // namespace Quorin::Time::ModelTest
