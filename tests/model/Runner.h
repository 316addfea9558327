// Runner.h: performs a sequence on a real factory and records its Trace.
//
// The runner makes each start with callbacks that record an Event (which
// start, which outcome, on which thread, whether inside a Cancel call), keeps
// the timers and ids by label, and gives each step the result of its call.
// A Target supplies the factory being tested and what differs between
// factories: how its clocks move and how its completions are delivered.
//
// For a target that delivers by itself (on a worker), the runner waits after
// each operation until the completions the model expects have run, within a
// generous bound; completions that the contract runs before the call returns
// (those of a teardown) are taken as they are when the call has returned.
//
// Two neighbour factories, one of the same kind and one of the other
// companion library, keep kNeighbourStarts starts each pending throughout, so
// that ids of other factories can be passed to Cancel, and ours to their
// timers. The same library's neighbour also starts and cancels meanwhile
// (NeighbourChurn), so that the factories reuse each other's records of
// starts; the teardown's step tells if one of those starts did not complete
// exactly once.
//
// A factory destroyed while another thread cancels (DestroyFactory with
// amount 1) races a real thread: which thread runs the SecondOutcome of a
// start whose Cancel won (a worker, or the destroying thread) is left open,
// so each such SecondOutcome not run inside a Cancel counts as the
// teardown's; the model predicts one SecondOutcome per start either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <time/Clock.h>
#include <time/Factory.h>
#include <time/testing/ManualClock.h>

#include "Sequence.h"
#include "Trace.h"

namespace Quorin::Time::ModelTest {

class Target {
 public:
  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  virtual ~Target();

  // Creates the factory that the sequence uses, its clocks at kSteadyStartUs
  // and kSystemStartUs. Valid until DestroyFactory.
  virtual Factory& CreateFactory() = 0;
  virtual void DestroyFactory() = 0;
  // Another factory: of the same kind for `sameLibrary`, else of the other
  // companion library's. Each is valid until DestroyNeighbours.
  virtual Factory& CreateNeighbour(bool sameLibrary) = 0;
  virtual void DestroyNeighbours() = 0;

  // The clocks that the factory's deadline timers read; valid while it lives.
  virtual Testing::ManualSteadyClock& Steady() = 0;
  virtual Testing::ManualSystemClock& System() = 0;
  // ManualTimerFactory::Advance; a target without it is never asked. Returns
  // the step's result: how many completions ran, as "ran 3", or "" for a
  // target that does not tell.
  virtual std::string Advance(Duration step) = 0;
  // Runs what is queued or due without moving time, through
  // RunUntilIdle() for `untilIdle`, else through Advance(0); as Advance.
  virtual std::string Deliver(bool untilIdle) = 0;
  // Whether completions run by themselves, on another thread.
  virtual bool DeliversByItself() const = 0;
  // The test's own clock, for TimerKind::UserDeadline, at kUserStartUs when
  // the factory is created; valid while it lives.
  virtual std::shared_ptr<Testing::ManualSteadyClock> User() = 0;

  // The test double's own calls on the factory; a target without them is
  // never asked (these throw std::logic_error).
  virtual bool FactoryCancel(TimerId* id);
  virtual bool FactoryIsPending(const TimerId* id);
  virtual std::size_t PendingCount();
};

struct RunOptions {
  // How long to wait for a completion that the model expects from a worker.
  std::chrono::milliseconds patience{10000};
  // Whether the neighbour factories are set up (sequences without them must
  // not use CancelNeighbourId or NeighbourCancels).
  bool neighbour = true;
};

// Performs `sequence` (normalized) on `target` and returns what it showed.
// Stops after the first step that differs from `expected` (still tearing
// everything down), so a failing run is as short as it can be.
Trace Run(Target& target, const Sequence& sequence, const Trace& expected,
          const RunOptions& options);

}  // namespace Quorin::Time::ModelTest
