#include <RetryWithBackoff.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include <time/testing/ManualTimerFactory.h>

namespace {

using namespace std::chrono_literals;
using Example::Retrier;
using Example::RetryPolicy;
using Quorin::Time::Testing::ManualTimerFactory;

struct Outcome {
  bool succeeded;
  int attempts;
};

// Runs a Retrier on manual time with an operation that succeeds on attempt
// number `succeedOn` (never, for 0) and records what it reports.
struct RetryRun {
  RetryRun(RetryPolicy policy, int succeedOn) : retrier(factory, policy) {
    retrier.Run([this, succeedOn] { return ++calls == succeedOn; },
                [this](bool ok, int attempts) {
                  outcome = Outcome{ok, attempts};
                });
  }

  ManualTimerFactory factory;
  Retrier retrier;
  int calls = 0;
  std::optional<Outcome> outcome;
};

TEST(Retrier, BacksOffUntilAnAttemptSucceeds) {
  RetryRun run(RetryPolicy{100ms, 400ms, 1s}, 3);
  EXPECT_EQ(run.calls, 1);  // the first attempt runs at once
  run.factory.Advance(99ms);
  EXPECT_EQ(run.calls, 1);
  run.factory.Advance(1ms);  // 100 ms after the first failure
  EXPECT_EQ(run.calls, 2);
  run.factory.Advance(200ms);  // then twice as long
  ASSERT_TRUE(run.outcome);
  EXPECT_TRUE(run.outcome->succeeded);
  EXPECT_EQ(run.outcome->attempts, 3);
  EXPECT_EQ(run.factory.PendingCount(), 0u);  // the timeout was stopped
}

TEST(Retrier, GivesUpWhenTheTimeoutPasses) {
  RetryRun run(RetryPolicy{100ms, 400ms, 1s}, 0);
  run.factory.Advance(100ms);  // second attempt, at 100 ms
  run.factory.Advance(200ms);  // third, at 300 ms
  run.factory.Advance(400ms);  // fourth, at 700 ms; the next is due at 1100 ms
  EXPECT_EQ(run.calls, 4);
  run.factory.Advance(299ms);
  EXPECT_FALSE(run.outcome);
  run.factory.Advance(1ms);  // the timeout, at 1000 ms
  ASSERT_TRUE(run.outcome);
  EXPECT_FALSE(run.outcome->succeeded);
  EXPECT_EQ(run.outcome->attempts, 4);
  EXPECT_EQ(run.factory.PendingCount(), 0u);  // the retry was stopped
}

// The timeout and a retry fall due together. The timeout was started first,
// so it completes first, and the retry never runs: its Cancel wins, and its
// (empty) second callback completes it in the same Advance.
TEST(Retrier, TimeoutWinsATie) {
  RetryRun run(RetryPolicy{500ms, 500ms, 1s}, 0);
  run.factory.Advance(500ms);  // second attempt; the next is due at 1000 ms
  EXPECT_EQ(run.calls, 2);
  EXPECT_EQ(run.factory.Advance(500ms), 2u);  // the timeout, then the stopped retry
  ASSERT_TRUE(run.outcome);
  EXPECT_FALSE(run.outcome->succeeded);
  EXPECT_EQ(run.calls, 2);
}

}  // namespace
