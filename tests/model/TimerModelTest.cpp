// The model's reading of the contract, on hand-written sequences: where the
// differential test and a factory disagree, these show what the model holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sequence.h"
#include "TimerModel.h"
#include "Trace.h"

namespace {

using namespace Quorin::Time::ModelTest;

Op Create(int timer, TimerKind kind) {
  Op op{OpType::CreateTimer};
  op.timer = timer;
  op.kind = kind;
  return op;
}

// The offset is in microseconds from the reading of the timer's clock when the start is made; a
// negative one is already past due. A cancelTimer of 0 leaves the start without an action.
Op Start(int timer, int start, std::int64_t offset, int cancelTimer = 0, int cancelStart = 0) {
  Op op{OpType::Start};
  op.timer = timer;
  op.start = start;
  op.amount = offset;
  if (cancelTimer != 0) op.action = Action::Cancel;
  op.actionTimer = cancelTimer;
  op.actionStart = cancelStart;
  return op;
}

// DestroyTimer looks only at the timer, so its callers pass 0 as the start.
Op On(OpType type, int timer, int start) {
  Op op{type};
  op.timer = timer;
  op.start = start;
  return op;
}

Op Amount(OpType type, std::int64_t amount) {
  Op op{type};
  op.amount = amount;
  return op;
}

// Keeps the order in which the model recorded the events, teardowns included, whereas the
// comparison in Trace.cpp sorts each teardown. Silent completions do not appear.
std::vector<std::string> Events(const Step& step) {
  std::vector<std::string> lines;
  for (const Event& event : step.events) lines.push_back(Describe(event));
  return lines;
}

using Lines = std::vector<std::string>;

// Steps are numbered from 0 like the operations: step 2 is the first Cancel, step 4 the second,
// and step 5 the Deliver that runs the queued callback.
TEST(TimerModelTest, CancelQueuesTheSecondOutcomeForTheNextDelivery) {
  const Sequence sequence = {
      Create(1, TimerKind::SteadyDeadline), Start(1, 1, 100),         On(OpType::Cancel, 1, 1),
      On(OpType::IsPending, 1, 1),          On(OpType::Cancel, 1, 1), Op{OpType::Deliver}};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(trace[2].result, "true");
  EXPECT_TRUE(trace[2].events.empty());
  EXPECT_EQ(trace[3].result, "false");
  EXPECT_EQ(trace[4].result, "false");
  EXPECT_EQ(Events(trace[5]), Lines{"s1 second (caller's thread)"});
}

// Both starts are 0 us late after the Advance, so s1 runs first as the earlier start. Its action
// turns s2 from pending to cancelled; the round skips s2, and the next one runs its SecondOutcome.
TEST(TimerModelTest, ACallbackThatCancelsASiblingDueInTheSameRoundWins) {
  const Sequence sequence = {Create(1, TimerKind::SteadyDeadline), Start(1, 1, 100, 1, 2),
                             Start(1, 2, 100), Amount(OpType::Advance, 100)};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(Events(trace[3]), (Lines{"s1 first (caller's thread); t1.Cancel(s2) returned true",
                                     "s2 second (caller's thread)"}));
}

TEST(TimerModelTest, AStartMadeByACallbackWaitsForTheNextRound) {
  // s2 is made 200 us past due while s3 is due; s3 was found due first.
  Op first = Start(1, 1, -300);
  first.action = Action::Start;
  first.actionTimer = 1;
  first.actionStart = 2;
  first.actionAmount = -200;
  // With R as the first reading, s1 is due at R-300 and s3 at R+800. At R+800 they are 1100 and 0
  // us late. s1 makes s2, due at R+600, which is later past due than s3 but was not among the
  // starts this round had collected.
  const Sequence sequence = {Create(1, TimerKind::SystemDeadline), first, Start(1, 3, 800),
                             Amount(OpType::Advance, 800)};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(Events(trace[3]), (Lines{"s1 first (caller's thread); t1.Start made s2",
                                     "s3 first (caller's thread)", "s2 first (caller's thread)"}));
}

// The order follows how late each start is and not its due time, which is what makes starts on two
// different clocks comparable. The tie between s3 and s4 also spans both clocks and falls to the
// start order.
TEST(TimerModelTest, StartsRunFurthestPastFirstAcrossClocksTiesInStartOrder) {
  // s1 is 100 us late, s2 200 us; s3 and s4 are both 0 us late.
  const Sequence sequence = {Create(1, TimerKind::SteadyDeadline),
                             Create(2, TimerKind::SystemDeadline),
                             Start(1, 1, 200),
                             Start(2, 2, 100),
                             Start(2, 3, 300),
                             Start(1, 4, 300),
                             Amount(OpType::Advance, 300)};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(Events(trace[6]), (Lines{"s2 first (caller's thread)", "s1 first (caller's thread)",
                                     "s3 first (caller's thread)", "s4 first (caller's thread)"}));
}

// After +100 the reading equals the due time, which is enough to be due, but without a worker
// nothing runs until Deliver. The -1 puts the clock 1 us short, so the first Deliver finds
// nothing; the +1 makes the start due again for the second.
TEST(TimerModelTest, MovingAClockDeliversNothingAndASystemClockSetBackUndoesADueTime) {
  const Sequence sequence = {Create(1, TimerKind::SystemDeadline),
                             Start(1, 1, 100),
                             Amount(OpType::MoveSystem, 100),
                             Amount(OpType::MoveSystem, -1),
                             Op{OpType::Deliver},
                             Amount(OpType::MoveSystem, 1),
                             Op{OpType::Deliver}};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_TRUE(trace[2].events.empty());
  EXPECT_TRUE(trace[4].events.empty());
  EXPECT_EQ(Events(trace[6]), Lines{"s1 first (caller's thread)"});
}

// s1 is already cancelled and waiting in the queue while s2 is still pending, so the teardown has
// to gather from both places. s3 belongs to the other timer and stays untouched until the last
// step, where the factory itself is destroyed.
TEST(TimerModelTest, DestroyingATimerCompletesItsPendingAndCancelledStartsAtOnce) {
  const Sequence sequence = {Create(1, TimerKind::Duration),
                             Create(2, TimerKind::Duration),
                             Start(1, 1, 100),
                             Start(1, 2, 100),
                             Start(2, 3, 100),
                             On(OpType::Cancel, 1, 1),
                             On(OpType::DestroyTimer, 1, 0)};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(Events(trace[6]),
            (Lines{"s1 second (caller's thread)", "s2 second (caller's thread)"}));
  EXPECT_EQ(Events(trace.back()), Lines{"s3 second (caller's thread)"});
}

// s1 and s2 are both due at 100 us, and s1 runs first. Destroying t1 completes s2 and also s3,
// which is not due before 500 us. Both are recorded ahead of s1, whose event is added only after
// its action has finished.
TEST(TimerModelTest, ACallbackThatDestroysItsTimerCompletesTheRestOfItsStartsWithinTheCall) {
  Op first = Start(1, 1, 100);
  first.action = Action::Destroy;
  first.actionTimer = 1;
  const Sequence sequence = {Create(1, TimerKind::SteadyDeadline),
                             first,
                             Start(1, 2, 100),
                             Start(1, 3, 500),
                             Amount(OpType::Advance, 100),
                             On(OpType::Cancel, 1, 3)};
  const Trace trace = Predict(sequence, ModelOptions{});
  // s2 was due in the same round: it completed in the teardown and is skipped.
  EXPECT_EQ(Events(trace[4]), (Lines{"s2 second (caller's thread)", "s3 second (caller's thread)",
                                     "s1 first (caller's thread); destroyed t1"}));
  // The nested completions carry the number of their teardown; the callback that caused it is an
  // ordinary delivery and keeps 0.
  EXPECT_NE(trace[4].events[0].teardown, 0);
  EXPECT_EQ(trace[4].events[2].teardown, 0);
  EXPECT_EQ(trace[5].result, kNoSuchTimer);
}

// The factory is gone from step 3 on, so moving its clock in step 4 gives kNoFactory. The timer t1
// was not destroyed, and its new start s3 completes within Start.
TEST(TimerModelTest, ACallbackThatDestroysTheFactoryEndsTheDelivery) {
  Op first = Start(1, 1, 100);
  first.action = Action::DestroyFactory;
  const Sequence sequence = {Create(1, TimerKind::SteadyDeadline),
                             first,
                             Start(1, 2, 100),
                             Amount(OpType::Advance, 100),
                             Amount(OpType::MoveSteady, 100),
                             Start(1, 3, 100)};
  const Trace trace = Predict(sequence, ModelOptions{});
  EXPECT_EQ(Events(trace[3]), (Lines{"s2 second (caller's thread)",
                                     "s1 first (caller's thread); destroyed the factory"}));
  EXPECT_EQ(trace[4].result, kNoFactory);
  EXPECT_EQ(Events(trace[5]), Lines{"s3 second (caller's thread)"});
}

// A duration of 0 is due at once, so s1 runs in the step of its own Start. s2 completes only
// because it is cancelled, and the worker runs that in the same step as the Cancel. s3 is still
// pending when the factory goes, so its completion moves to the caller's thread.
TEST(TimerModelTest, OnAWorkerDueStartsRunAfterEachOperationAndTeardownOnTheCaller) {
  ModelOptions worker;
  worker.worker = true;
  worker.realTimeDurations = true;
  const Sequence sequence = {Create(1, TimerKind::Duration),
                             Start(1, 1, 0),
                             Start(1, 2, 1),
                             On(OpType::Cancel, 1, 2),
                             Start(1, 3, 1),
                             Op{OpType::DestroyFactory},
                             Start(1, 4, 0)};
  const Trace trace = Predict(sequence, worker);
  EXPECT_EQ(Events(trace[1]), Lines{"s1 first (another thread)"});
  EXPECT_TRUE(trace[2].events.empty());  // a positive duration never comes due here
  EXPECT_EQ(Events(trace[3]), Lines{"s2 second (another thread)"});
  EXPECT_EQ(Events(trace[5]), Lines{"s3 second (caller's thread)"});
  // A start on a timer that outlived its factory completes within Start.
  EXPECT_EQ(Events(trace[6]), Lines{"s4 second (caller's thread)"});
}

}  // namespace
