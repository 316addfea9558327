// The guide's retry example, unchanged, on the timer service: real time,
// callbacks on the worker thread while Run may still be going on this one.
// Small delays, generous bounds; ThreadSanitizer checks the sharing.
#include <RetryWithBackoff.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <time/service/ThreadTimerFactory.h>

namespace {

using namespace std::chrono_literals;
using Example::Retrier;
using Example::RetryPolicy;
using Quorin::Time::Service::ThreadTimerFactory;

struct Outcome {
  bool succeeded;
  int attempts;
};

// Runs a Retrier on the service with an operation that succeeds on attempt
// number `succeedOn` (never, for 0), and waits for its outcome.
struct ServiceRun {
  ServiceRun(RetryPolicy policy, int succeedOn) : retrier(factory, policy) {
    retrier.Run([this, succeedOn] { return ++calls == succeedOn; },
                [this](bool ok, int attempts) {
                  outcome.set_value(Outcome{ok, attempts});
                });
  }

  // The outcome, within a generous bound.
  Outcome Wait() {
    auto future = outcome.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  ThreadTimerFactory factory;
  std::atomic<int> calls{0};
  std::promise<Outcome> outcome;
  Retrier retrier;  // destroyed first
};

TEST(RetrierOnService, BacksOffUntilAnAttemptSucceeds) {
  ServiceRun run(RetryPolicy{1ms, 4ms, 30s}, 4);
  const Outcome outcome = run.Wait();
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.attempts, 4);
  EXPECT_EQ(run.calls.load(), 4);
}

TEST(RetrierOnService, GivesUpWhenTheTimeoutPasses) {
  ServiceRun run(RetryPolicy{1ms, 2ms, 20ms}, 0);
  const Outcome outcome = run.Wait();
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_GE(outcome.attempts, 1);
  EXPECT_EQ(outcome.attempts, run.calls.load());
}

// The first attempt succeeds on this thread, inside Run, while the worker may
// already be running the timeout of zero: exactly one outcome.
TEST(RetrierOnService, AnImmediateSuccessRacesAZeroTimeout) {
  for (int i = 0; i < 50; ++i) {
    ServiceRun run(RetryPolicy{1ms, 1ms, 0ms}, 1);
    const Outcome outcome = run.Wait();
    EXPECT_EQ(outcome.attempts, 1);
  }
}

// Destroyed in the middle of a Run, while its retries may be running on the
// worker: the timers, its last members, wait for them; `done` never runs.
// AddressSanitizer and ThreadSanitizer check that nothing freed is touched.
TEST(RetrierOnService, MayBeDestroyedDuringARun) {
  ThreadTimerFactory factory;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  auto retrier = std::make_unique<Retrier>(factory, RetryPolicy{1ms, 1ms, 30s});
  retrier->Run(
      [&calls] {
        ++calls;
        return false;
      },
      [&done](bool, int) { done = true; });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (calls.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(calls.load(), 5);
  retrier.reset();
  EXPECT_FALSE(done.load());
}

}  // namespace
