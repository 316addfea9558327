// What StartWithReason does when the service has no room for another pending
// start: it throws std::length_error, starts nothing and runs no callback;
// the starts already made are untouched. The limit is lowered through the
// service's test hook, so that the test is fast; it counts the records of the
// whole process, so this executable holds no other test.
#include <time/SteadyClock.h>
#include <time/service/ThreadTimerFactory.h>
#include <time/testing/ManualClock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ServiceLimits.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::ThreadTimerFactory;
using Quorin::Time::Service::Detail::SetStartLimitForTesting;

constexpr std::uint32_t kLimit = 64;

struct LowLimit {
  LowLimit() { SetStartLimitForTesting(kLimit); }
  ~LowLimit() { SetStartLimitForTesting(0); }
  LowLimit(const LowLimit&) = delete;
  LowLimit& operator=(const LowLimit&) = delete;
};

struct Counts {
  int first = 0;
  int second = 0;
};

TEST(ThreadTimerFactoryLimitsTest, AStartBeyondTheLimitThrowsLengthErrorAndStartsNothing) {
  const LowLimit limit;
  Counts accepted;  // written by the worker and by this thread's teardown
  Counts refused;
  {
    ThreadTimerFactory factory;
    const auto timer = factory.CreateDurationTimer();
    const auto steady = factory.CreateSteadyDeadlineTimer();
    const auto polled =
        factory.CreateDeadlineTimer(std::make_shared<Quorin::Time::Testing::ManualSteadyClock>());
    // Nothing else in this process has taken records: exactly kLimit fit.
    std::vector<TimerId*> ids;
    for (std::uint32_t i = 0; i < kLimit; ++i) {
      ids.push_back(timer->Start(
          1h, [&] { ++accepted.first; }, [&] { ++accepted.second; }));
    }
    // Every way in to the service meets the same limit: the lock-free path
    // (a far duration), the locked one (due at once) and a polled clock.
    struct Case {
      const char* what;
      std::function<TimerId*()> start;
    };
    const auto onFirst = [&] { ++refused.first; };
    const auto onSecond = [&] { ++refused.second; };
    const Case cases[] = {
        {"far duration", [&] { return timer->Start(1h, onFirst, onSecond); }},
        {"due at once", [&] { return timer->Start(0ms, onFirst, onSecond); }},
        {"steady deadline, due at once",
         [&] { return steady->Start(Quorin::Time::SteadyClock().Now(), onFirst, onSecond); }},
        {"polled clock",
         [&] { return polled->Start(Quorin::Time::TimePoint(1h), onFirst, onSecond); }},
    };
    for (const Case& c : cases) EXPECT_THROW(c.start(), std::length_error) << c.what;
    for (TimerId* id : ids) ASSERT_TRUE(timer->IsPending(id));
    EXPECT_EQ(accepted.first + accepted.second, 0);
    // Cancel still works at the limit; its SecondOutcome comes from the worker.
    EXPECT_TRUE(timer->Cancel(ids.front()));
    EXPECT_FALSE(timer->IsPending(ids.front()));
  }
  // The factory's teardown completed each accepted start once, and nothing
  // that was refused ever ran.
  EXPECT_EQ(accepted.first, 0);
  EXPECT_EQ(accepted.second, static_cast<int>(kLimit));
  EXPECT_EQ(refused.first + refused.second, 0);
  // The teardown gave the records back on this thread: starts fit again.
  ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  TimerId* const id = timer->Start(1h, {}, {});
  EXPECT_TRUE(timer->IsPending(id));
}

}  // namespace
