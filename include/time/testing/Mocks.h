// Mocks.h: GMock mocks of the clock and timer interfaces.
//
// Header only; needs GMock (link Quorin::TimeTestingMocks, which brings it;
// find_package(QuorinTime COMPONENTS TimeTestingMocks) looks for GMock).
// StartWithReason is mocked, so a test can capture the completion callback
// that Start builds and fire it whenever it likes:
//
//   MockDurationTimer timer;
//   ITimer::CompletionCallback complete;
//   EXPECT_CALL(timer, StartWithReason(Duration(5), _))
//       .WillOnce(DoAll(SaveArg<1>(&complete), Return(nullptr)));
//   timer.Start(Duration(5), onFired, onCancelled);
//   complete(ITimer::FinishReason::FirstOutcome);   // runs onFired
//
// Notes:
//   - The mocks are GMock mocks: neither copyable nor movable. Thread safety
//     is GMock's (expectations set before the calls; calls from any thread).
//   - Start itself is the library's and is not mocked.
#pragma once

#include <cstdint>
#include <functional>

#include <gmock/gmock.h>

#include <time/Clock.h>
#include <time/Timer.h>

namespace Quorin::Time::Testing {

class MockClock : public virtual IClock {
 public:
  MOCK_METHOD(TimePoint, Now, (), (const, override));
};

class MockSystemClock : public virtual ISystemClock {
 public:
  MOCK_METHOD(TimePoint, Now, (), (const, override));
  MOCK_METHOD(std::int64_t, ToTimeT, (const TimePoint& time), (const, override));
  MOCK_METHOD(TimePoint, FromTimeT, (std::int64_t seconds), (const, override));
};

class MockSteadyClock : public virtual ISteadyClock {
 public:
  MOCK_METHOD(TimePoint, Now, (), (const, override));
};

class MockDurationTimer : public IDurationTimer {
 public:
  MOCK_METHOD(TimerId*, StartWithReason,
              (const Duration& duration, std::function<void(ITimer::FinishReason)> onComplete),
              (override));
  MOCK_METHOD(bool, Cancel, (TimerId * id), (override));
  MOCK_METHOD(bool, IsPending, (const TimerId* id), (const, override));
};

class MockDeadlineTimer : public IDeadlineTimer {
 public:
  MOCK_METHOD(TimerId*, StartWithReason,
              (const TimePoint& deadline, std::function<void(ITimer::FinishReason)> onComplete),
              (override));
  MOCK_METHOD(bool, Cancel, (TimerId * id), (override));
  MOCK_METHOD(bool, IsPending, (const TimerId* id), (const, override));
};

}  // namespace Quorin::Time::Testing
