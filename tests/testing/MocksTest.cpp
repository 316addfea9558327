/*
 * Drives the gmock timers and clocks by hand, with no real time passing. The two callbacks given
 * to Start reach StartWithReason as one completion, which the tests save and then call with a
 * FinishReason to choose between them. The clocks return whatever each expectation scripts.
 */
#include <time/testing/Mocks.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Testing::MockClock;
using Quorin::Time::Testing::MockDeadlineTimer;
using Quorin::Time::Testing::MockDurationTimer;
using Quorin::Time::Testing::MockSteadyClock;
using Quorin::Time::Testing::MockSystemClock;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

TEST(Mocks, DurationTimerCapturesTheCompletionForTheTestToFire) {
  MockDurationTimer timer;
  // Only compared, never dereferenced, so any distinctive non-null value will do.
  TimerId* const id = reinterpret_cast<TimerId*>(std::uintptr_t{42});
  ITimer::CompletionCallback complete;
  // SaveArg counts from zero, so index 1 is the completion, copied out to outlive the call.
  EXPECT_CALL(timer, StartWithReason(Duration(5), _))
      .WillOnce(DoAll(SaveArg<1>(&complete), Return(id)));
  int fired = 0;
  int cancelled = 0;
  EXPECT_EQ(timer.Start(
                Duration(5), [&] { ++fired; }, [&] { ++cancelled; }),
            id);
  // ASSERT rather than EXPECT, so that an empty completion ends the test before it is called.
  ASSERT_TRUE(complete);
  complete(ITimer::FinishReason::FirstOutcome);
  EXPECT_EQ(fired, 1);
  // Calling the same completion again reaches the other callback.
  complete(ITimer::FinishReason::SecondOutcome);
  EXPECT_EQ(cancelled, 1);

  EXPECT_CALL(timer, Cancel(id)).WillOnce(Return(true));
  EXPECT_CALL(timer, IsPending(id)).WillOnce(Return(false));
  EXPECT_TRUE(timer.Cancel(id));
  EXPECT_FALSE(timer.IsPending(id));
}

TEST(Mocks, DeadlineTimerCapturesTheCompletionForTheTestToFire) {
  MockDeadlineTimer timer;
  ITimer::CompletionCallback complete;
  EXPECT_CALL(timer, StartWithReason(TimePoint(Duration(7)), _))
      .WillOnce(DoAll(SaveArg<1>(&complete), Return(nullptr)));
  int cancelled = 0;
  // The first callback may be null here because only SecondOutcome is fired.
  timer.Start(TimePoint(Duration(7)), nullptr, [&] { ++cancelled; });
  ASSERT_TRUE(complete);
  complete(ITimer::FinishReason::SecondOutcome);
  EXPECT_EQ(cancelled, 1);
}

TEST(Mocks, ClocksAnswerAsTold) {
  MockClock clock;
  MockSteadyClock steady;
  MockSystemClock system;
  EXPECT_CALL(clock, Now()).WillOnce(Return(TimePoint(Duration(1))));
  EXPECT_CALL(steady, Now()).WillOnce(Return(TimePoint(Duration(2))));
  EXPECT_CALL(system, Now()).WillOnce(Return(TimePoint(Duration(3))));
  EXPECT_CALL(system, ToTimeT(TimePoint(Duration(3)))).WillOnce(Return(4));
  EXPECT_CALL(system, FromTimeT(4)).WillOnce(Return(TimePoint(Duration(5))));
  // Calling through the base reference shows that the mock overrides IClock's Now.
  const Quorin::Time::IClock& asClock = steady;
  EXPECT_EQ(clock.Now(), TimePoint(Duration(1)));
  EXPECT_EQ(asClock.Now(), TimePoint(Duration(2)));
  // Now gives 3, ToTimeT(3) gives 4 and FromTimeT(4) gives 5; a true round trip would return 3.
  EXPECT_EQ(system.FromTimeT(system.ToTimeT(system.Now())), TimePoint(Duration(5)));
}

}  // namespace
