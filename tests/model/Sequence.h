// Sequence.h: the operations of a differential timer test, as plain data.
//
// A Sequence is what the generator produces, the model predicts and each
// runner performs on a real factory. Timers and starts are named by labels
// (t1, t2, ... and s1, s2, ...) fixed when the sequence is generated, so that
// dropping operations while shrinking keeps every other operation's meaning.
// Times are in microseconds, and deadlines are relative to the reading of the
// timer's clock at Start, so that a deadline in the past stays in the past
// when operations before it are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quorin::Time::ModelTest {

// Where both the model and the real factories start their clocks.
constexpr std::int64_t kSteadyStartUs = 1'000'000;
constexpr std::int64_t kSystemStartUs = 1'600'000'000'000'000;
// Where the test's own clock (TimerKind::UserDeadline) starts.
constexpr std::int64_t kUserStartUs = 5'000'000;

// What a timer counts on.
enum class TimerKind {
  Duration,        // IDurationTimer: relative to the steady time at Start
  SteadyDeadline,  // IDeadlineTimer on the factory's steady clock
  SystemDeadline,  // IDeadlineTimer on the factory's system clock
  UserDeadline,    // IDeadlineTimer on a steady clock of the test's own, which
                   // no Advance moves: a time line of its own
};

// How a start is made.
enum class Adapter {
  TwoCallbacks,  // Start(time, onFirstOutcome, onSecondOutcome)
  WithReason,    // StartWithReason(time, completion)
};

// Which of the start's outcomes have a callback that records them. With
// Adapter::WithReason only Both and None occur (None: an empty completion).
enum class Callbacks { Both, FirstOnly, SecondOnly, None };

// The time given to Start.
enum class When {
  Relative,  // the offset: a duration, or the clock's reading plus the offset
  Latest,    // Duration::max() or TimePoint::max()
  Earliest,  // Duration::min() or TimePoint::min()
};

enum class OpType {
  CreateTimer,        // timer = factory.Create...Timer()
  Start,              // start = timer.Start...(time)
  Cancel,             // timer.Cancel(id of start); start 0: null
  IsPending,          // timer.IsPending(id of start); start 0: null
  CancelNeighbourId,  // timer.Cancel(id of the neighbours' start `amount`, see NeighbourStartName)
  NeighbourCancels,   // neighbour `amount` % 2 (0: same library): its timer.Cancel(id of start)
  Advance,            // ManualTimerFactory::Advance(amount)
  MoveSteady,         // the steady clock moves by amount (>= 0), nothing delivered
  MoveSystem,         // the system clock moves by amount (either way), nothing delivered
  MoveUser,           // the test's own clock moves by amount (>= 0), nothing delivered
  Deliver,            // delivery without moving time: Advance(0), or RunUntilIdle() for amount 1
  DestroyTimer,       // the last reference to timer is dropped
  DestroyFactory,     // the factory is destroyed; its timers live on. amount 1: while
                      // another thread cancels every start made so far (see Runner.h)
  NeighbourChurn,     // the same library's neighbour starts `amount` starts and cancels
                      // each at once, giving records back for ours and taking ours
  // The test double's own calls (a target without them is never asked):
  FactoryCancel,     // factory.Cancel(id of start), whichever timer made it; 0: null
  FactoryIsPending,  // factory.IsPending(id of start)
  PendingCount,      // factory.PendingCount()
};

// What the FirstOutcome callback of a start does besides recording itself.
enum class Action {
  None,
  Cancel,          // t<actionTimer>.Cancel(id of s<actionStart>)
  Start,           // s<actionStart> = t<actionTimer>.Start(actionAmount), see StartMadeBy
  Destroy,         // the last reference to t<actionTimer> is dropped
  DestroyFactory,  // the factory is destroyed
};

struct Op {
  OpType type = OpType::Deliver;
  int timer = 0;  // label: t<timer>
  int start = 0;  // label: s<start>; the start made, or the one whose id is used
  TimerKind kind = TimerKind::Duration;  // CreateTimer
  Adapter adapter = Adapter::TwoCallbacks;
  Callbacks callbacks = Callbacks::Both;
  When when = When::Relative;
  std::int64_t amount = 0;  // microseconds, or the neighbour's start number
  Action action = Action::None;
  int actionTimer = 0;
  int actionStart = 0;
  std::int64_t actionAmount = 0;
};

using Sequence = std::vector<Op>;

// How many starts each of the two neighbour factories keeps pending
// throughout a run.
constexpr int kNeighbourStarts = 3;

// "the same library's neighbour's start 2" and the like, for the neighbours'
// starts numbered from 0 (the same library's first).
std::string NeighbourStartName(std::int64_t index);

// The start that the first callback of `op` (with Action::Start) makes: two
// callbacks, a relative time, no action of its own.
Op StartMadeBy(const Op& op);

// The sequence without the operations that cannot be performed: those on
// timers never created or already destroyed, and those that need the factory
// after it has been destroyed. The model and the runners see only this.
Sequence Normalize(const Sequence& sequence);

// The same sequence with timers and starts renamed t1, t2, ... and s1, s2,
// ... in the order they are made (a start that is never made becomes 0, a
// null id; a timer that is never made keeps a name of its own).
Sequence Relabel(const Sequence& sequence);

// One readable line, e.g. "s4 = t2.Start(now+300us) [two callbacks]".
std::string Describe(const Sequence& sequence, const Op& op);
// Every operation, numbered from 1, one a line.
std::string Describe(const Sequence& sequence);

}  // namespace Quorin::Time::ModelTest
