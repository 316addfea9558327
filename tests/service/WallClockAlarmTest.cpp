/*
 * Checks that an alarm set on the system clock can end a worker's sleep, and that poll intervals
 * are capped. Arm takes microseconds since the system clock's epoch, while Announce and ActBy work
 * on WorkerWake's own clock. A ring stays readable through Rang until a call returns true, which
 * clears it. Where the alarm is unsupported, the tests that arm it are skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "WallClockAlarm.h"
#include "WorkerWake.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Service::Detail::WallClockAlarm;
using Quorin::Time::Service::Detail::WorkerWake;

constexpr auto kPatience = 10s;  // only ever reached when something is broken

std::int64_t WallNowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(WallClockAlarmTest, IsSupportedWhereThePlatformHasTheTimer) {
  const WallClockAlarm alarm;
#if defined(__linux__)
  EXPECT_TRUE(alarm.Supported());
#else
  EXPECT_FALSE(alarm.Supported());
  EXPECT_EQ(alarm.Handle(), -1);
#endif
}

TEST(WallClockAlarmTest, WakesTheSleepingWorkerAtItsTime) {
  WallClockAlarm alarm;
  if (!alarm.Supported()) GTEST_SKIP() << "no wall-clock alarm here: the worker polls";
  WorkerWake wake;
  ASSERT_TRUE(alarm.Arm(WallNowMicros() + 20'000));
  EXPECT_FALSE(alarm.Rang());
  // The worker would sleep for an hour; only the alarm can end it.
  wake.Announce(WorkerWake::Now() + std::chrono::nanoseconds(1h).count());
  auto slept = std::async(std::launch::async, [&] { wake.Sleep(&alarm); });
  const bool woke = slept.wait_for(kPatience) == std::future_status::ready;
  // Moves the announced hour up to now so Sleep can return; otherwise the wait below would block
  // for the rest of that hour.
  if (!woke) wake.ActBy(WorkerWake::Now());  // release the thread, then fail
  slept.wait();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(alarm.Rang());
  EXPECT_FALSE(alarm.Rang());  // cleared
}

TEST(WallClockAlarmTest, RingsAtOnceForTimesPastAndNeverForTheEndOfTime) {
  WallClockAlarm alarm;
  if (!alarm.Supported()) GTEST_SKIP() << "no wall-clock alarm here: the worker polls";
  for (const std::int64_t past : {std::int64_t{0}, std::int64_t{-5},
                                  std::numeric_limits<std::int64_t>::min(), WallNowMicros() - 1}) {
    // The same alarm is armed again on each pass; the loop below consumes the ring, so the next
    // value starts clear.
    ASSERT_TRUE(alarm.Arm(past));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!alarm.Rang() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // The time tells a ring from a timeout, because the Rang call that ended the loop has already
    // cleared the ring.
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << past;
  }
  ASSERT_TRUE(alarm.Arm(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(alarm.Rang());
  // Time 0 is long past, so the alarm may ring before Disarm runs; Disarm must drop that ring too.
  ASSERT_TRUE(alarm.Arm(0));
  alarm.Disarm();
  EXPECT_FALSE(alarm.Rang());
}

TEST(WorkerWakeTest, ClampsALargePollInterval) {
  using std::chrono::microseconds;
  EXPECT_EQ(WorkerWake::ClampPollInterval(microseconds(10'000)), microseconds(10'000));
  // As 64-bit nanoseconds this value would overflow, being multiplied by 1000.
  EXPECT_EQ(WorkerWake::ClampPollInterval(microseconds::max()), WorkerWake::kLongestWait);
  EXPECT_EQ(WorkerWake::ClampPollInterval(WorkerWake::kLongestWait), WorkerWake::kLongestWait);
}

}  // namespace
