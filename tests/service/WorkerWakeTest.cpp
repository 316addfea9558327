#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "RequestQueue.h"
#include "TimerNode.h"
#include "WorkerWake.h"

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Service::Detail::kNoNode;
using Quorin::Time::Service::Detail::WorkerWake;

constexpr std::int64_t kHour = std::chrono::nanoseconds(1h).count();

TEST(WorkerWakeTest, SignalsOnlyWhenTheWorkerWouldWakeTooLate) {
  WorkerWake wake;
  wake.ActBy(0);  // the worker runs: nothing to signal
  wake.ActWithin(0ns);
  EXPECT_EQ(wake.Signals(), 0U);

  const std::int64_t until = WorkerWake::Now() + kHour;
  wake.Announce(until);
  wake.ActBy(until);  // it wakes then anyway
  wake.ActBy(until + 1);
  EXPECT_EQ(wake.Signals(), 0U);
  wake.ActBy(until - 1);
  EXPECT_EQ(wake.Signals(), 1U);
  EXPECT_EQ(wake.WakeAt(), until - 1);
  wake.ActBy(until - 1);  // already woken for that time
  EXPECT_EQ(wake.Signals(), 1U);

  // A cancel needs the worker within its delay, not at once.
  wake.Announce(WorkerWake::Now() + kHour);
  wake.ActWithin(2h);
  EXPECT_EQ(wake.Signals(), 1U);
  wake.ActWithin(1ms);
  EXPECT_EQ(wake.Signals(), 2U);
  // A start due before the delay is over needs it by its due time.
  const std::int64_t due = wake.WakeAt() - 1;
  wake.ActWithin(2h, due);
  EXPECT_EQ(wake.Signals(), 3U);
  EXPECT_EQ(wake.WakeAt(), due);
  wake.Abort();
  EXPECT_EQ(wake.WakeAt(), WorkerWake::kAwake);
}

// A loop's requests have no delay: the first one asks for the driver at
// once (a time no later than any reading of the clock, so its TimeUntilDue
// is zero), and the ones after it, whatever their due times, signal no more.
TEST(WorkerWakeTest, AZeroDelayActsAtOnceAndSignalsOnce) {
  WorkerWake wake([] {});
  wake.Announce(WorkerWake::Now() + kHour);
  wake.ActWithin(0ns, WorkerWake::Now() + kHour);
  EXPECT_EQ(wake.Signals(), 1U);
  EXPECT_NE(wake.WakeAt(), WorkerWake::kAwake);
  EXPECT_LE(wake.WakeAt(), WorkerWake::Now());
  wake.ActWithin(0ns);
  wake.ActWithin(0ns, WorkerWake::Now() - kHour);
  wake.ActBy(WorkerWake::Now() - kHour);
  EXPECT_EQ(wake.Signals(), 1U);
  EXPECT_LE(wake.WakeAt(), WorkerWake::Now());
}

TEST(WorkerWakeTest, SleepEndsAtTheAnnouncedTimeOrOnASignal) {
  WorkerWake wake;
  wake.Announce(WorkerWake::Now() + std::chrono::nanoseconds(1ms).count());
  wake.Sleep();  // returns by itself
  EXPECT_EQ(wake.WakeAt(), WorkerWake::kAwake);

  std::atomic<bool> woken{false};
  wake.Announce(WorkerWake::Now() + kHour);
  std::thread worker([&] {
    wake.Sleep();
    woken.store(true);
  });
  wake.ActBy(WorkerWake::Now());
  worker.join();  // would take an hour without the signal
  EXPECT_TRUE(woken.load());
}

// A start at the minimum of the clock's range: the worker is woken, stays
// distinguishable from a running one, and its sleep computes no overflow.
TEST(WorkerWakeTest, ADeadlineAtTheClocksMinimumWakesTheSleeperAtOnce) {
  WorkerWake wake;
  wake.Announce(WorkerWake::Now() + kHour);
  wake.ActBy(WorkerWake::kAwake);
  EXPECT_EQ(wake.Signals(), 1U);
  EXPECT_NE(wake.WakeAt(), WorkerWake::kAwake);
  wake.Sleep();  // returns at once
  EXPECT_EQ(wake.WakeAt(), WorkerWake::kAwake);
}

// The request path as the worker will use it: producers push and call ActBy;
// the worker announces, looks at the queue, sleeps only if it is empty. No
// request may be left waiting for the hour-long sleep.
TEST(WorkerWakeTest, NoRequestIsLeftBehindBySleepingWorker) {
  constexpr std::uint32_t kProducers = 4;
  constexpr std::uint32_t kEach = 2000;
  Quorin::Time::Service::Detail::RequestQueue queue(kProducers * kEach);
  WorkerWake wake;

  std::thread worker([&] {
    std::uint32_t received = 0;
    while (received < kProducers * kEach) {
      for (std::uint32_t index = queue.Pop(); index != kNoNode; index = queue.Pop()) ++received;
      if (received == kProducers * kEach) break;
      wake.Announce(WorkerWake::Now() + kHour);
      if (!queue.Empty()) {
        wake.Abort();
        std::this_thread::yield();  // a push is completing
        continue;
      }
      wake.Sleep();
    }
  });
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        queue.Push(p * kEach + i);
        wake.ActBy(WorkerWake::Now());
        if (i % 64 == 0) std::this_thread::sleep_for(10us);  // let the worker sleep now and then
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  worker.join();
  EXPECT_LE(wake.Signals(), std::uint64_t{kProducers} * kEach);
}

}  // namespace
