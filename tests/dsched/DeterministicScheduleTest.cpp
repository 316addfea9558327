// The scheduler itself: it finds an interleaving that loses an update, a
// mutex excludes, a deadlock ends the run with its seed, timed waits run on
// virtual time, and a seed replays.
#include "DeterministicSchedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ScheduledSync.h"

namespace Quorin::Time::Dsched {
namespace {

using Service::Detail::Atomic;

// Two threads each add one with a load and a store: some seed interleaves
// them so that an update is lost, and every seed replays to the same result.
int RacyIncrements(std::uint64_t seed, std::uint64_t* trace = nullptr) {
  Schedule::Options options;
  options.seed = seed;
  Schedule schedule(options);
  Atomic<int> counter{0};
  // The load and the store are two separate steps, so the schedule may switch threads between
  // them: if both threads load 0, both store 1 and the result is 1 instead of 2.
  auto add = [&] { counter.store(counter.load() + 1); };
  Thread a(add);
  Thread b(add);
  a.join();
  b.join();
  if (trace != nullptr) *trace = schedule.Trace();
  return counter.load();
}

TEST(DeterministicSchedule, FindsALostUpdateAndReplaysIt) {
  int lost = 0;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    const int once = RacyIncrements(seed, &first);
    EXPECT_EQ(once, RacyIncrements(seed, &second)) << "seed " << seed;
    EXPECT_EQ(first, second) << "seed " << seed;
    lost += once == 1 ? 1 : 0;
  }
  // The 64 seeds must show both outcomes: a run that ends at 1, and one whose adds ran one after
  // the other and gave 2.
  EXPECT_GT(lost, 0);
  EXPECT_LT(lost, 64);
}

TEST(DeterministicSchedule, MutexExcludes) {
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    Schedule::Options options;
    options.seed = seed;
    Schedule schedule(options);
    Mutex mutex;
    Atomic<int> counter{0};
    auto add = [&] {
      for (int i = 0; i < 3; ++i) {
        const std::lock_guard<Mutex> lock(mutex);
        // The lock covers the load and the store together, so the split increment cannot
        // interleave, and 3 threads times 3 rounds must give 9.
        counter.store(counter.load() + 1);
      }
    };
    Thread a(add);
    Thread b(add);
    Thread c(add);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter.load(), 9) << "seed " << seed;
  }
}

TEST(DeterministicSchedule, TimedWaitsRunOnVirtualTime) {
  Schedule::Options options;
  options.seed = 7;
  Schedule schedule(options);
  Mutex mutex;
  CondVar wake;
  bool told = false;
  std::cv_status status = std::cv_status::no_timeout;
  Thread sleeper([&] {
    std::unique_lock<Mutex> lock(mutex);
    // Nothing notifies wake during this wait, so it ends by its timeout; two hours are the
    // 7'200'000'000'000 ns checked below.
    status = wake.wait_for(lock, std::chrono::hours(2));
  });
  sleeper.join();
  EXPECT_EQ(status, std::cv_status::timeout);
  EXPECT_GE(schedule.Now() - Schedule::kStartTime, std::int64_t{7'200'000'000'000});
  Thread waiter([&] {
    std::unique_lock<Mutex> lock(mutex);
    EXPECT_TRUE(wake.wait_for(lock, std::chrono::hours(1), [&] { return told; }));
  });
  Thread teller([&] {
    {
      // told changes under the waiter's mutex, so the notify cannot fall between the waiter's
      // check and its sleep; if the teller runs first, the waiter finds told already true.
      const std::lock_guard<Mutex> lock(mutex);
      told = true;
    }
    wake.notify_all();
  });
  waiter.join();
  teller.join();
}

// Holds both mutexes until it returns. Two threads that pass the same pair in opposite order
// deadlock when each takes its first before either takes its second.
void LockInOrder(Mutex& a, Mutex& b) {
  const std::lock_guard<Mutex> first(a);
  const std::lock_guard<Mutex> second(b);
}

TEST(DeterministicScheduleDeathTest, DeadlockEndsTheRunWithItsSeed) {
  const char* const preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) {
    GTEST_SKIP() << "under valgrind the ended run's threads count as leaks";
  }
  // The statement runs in a child process. If no seed deadlocks, the loop ends with exit code 0
  // and the test fails, since only code 3 with matching error output passes.
  EXPECT_EXIT(
      {
        for (std::uint64_t seed = 1; seed <= 200; ++seed) {
          Schedule::Options options;
          options.seed = seed;
          options.replay = "the replay command";
          Schedule schedule(options);
          Mutex x;
          Mutex y;
          Thread a([&] { LockInOrder(x, y); });
          Thread b([&] { LockInOrder(y, x); });
          a.join();
          b.join();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "deadlock(.|\n)*seed [0-9]+(.|\n)*the replay command");
}

}  // namespace
}  // namespace Quorin::Time::Dsched
