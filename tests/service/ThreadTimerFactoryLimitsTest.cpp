// What StartWithReason does when the service has no room for another pending
// start: it throws std::length_error, starts nothing and runs no callback;
// the starts already made are untouched. The limit is lowered through the
// service's test hook, so that the test is fast.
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
// Enough starts to pass any limit: kLimit, plus the free records that earlier
// tests of this process left in this thread's reach.
constexpr std::size_t kMostStarts = std::size_t{1} << 16;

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
    std::vector<TimerId*> ids;
    bool full = false;
    while (!full && ids.size() < kMostStarts) {
      try {
        ids.push_back(timer->Start(
            1h, [&] { ++accepted.first; }, [&] { ++accepted.second; }));
      } catch (const std::length_error&) {
        full = true;
      }
    }
    if (!full) {
      // Where ids are wide the limit counts the records made, and earlier
      // tests of this process left more free ones than this test starts.
      for (TimerId* id : ids) timer->Cancel(id);
      GTEST_SKIP() << "more than " << kMostStarts
                   << " free records in this process: run this test on its own (as ctest does)";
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
  EXPECT_GT(accepted.second, 0);
  EXPECT_EQ(refused.first + refused.second, 0);
  // The teardown gave the records back on this thread: starts fit again.
  ThreadTimerFactory factory;
  const auto timer = factory.CreateDurationTimer();
  TimerId* const id = timer->Start(1h, {}, {});
  EXPECT_TRUE(timer->IsPending(id));
}

}  // namespace
