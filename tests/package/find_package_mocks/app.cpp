// Uses a mock of the installed Mocks.h through Quorin::TimeTestingMocks alone:
// GMock, GoogleTest and the library come with the target.
#include <time/testing/Mocks.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Quorin::Time::Duration;
using Quorin::Time::ITimer;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

TEST(InstalledMocks, CaptureTheCompletionThatStartBuilds) {
  Quorin::Time::Testing::MockDurationTimer timer;
  ITimer::CompletionCallback complete;
  EXPECT_CALL(timer, StartWithReason(Duration(5), _))
      .WillOnce(DoAll(SaveArg<1>(&complete), Return(nullptr)));
  bool fired = false;
  timer.Start(
      Duration(5), [&] { fired = true; }, nullptr);
  complete(ITimer::FinishReason::FirstOutcome);
  EXPECT_TRUE(fired);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
