// DeliveryRound on its own, on engine parts of the test's (EngineParts.h),
// with clocks whose readings the test sets: the exact order of one round's
// due starts across clocks and batches, a flood of requests that the round
// takes in only its share of, and where the round's boundary falls for what
// its callbacks and its clocks' readings do meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeliveryRound.h"
#include "EngineParts.h"
#include "WorkerWake.h"

namespace Quorin::Time::Service::Detail::Testing {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kSecondUs = 1'000'000;
constexpr std::int64_t kHourNs = 3600 * kSecondNs;

// A completion as the tests record it: tag * 10, plus 1 for FirstOutcome
// and 2 for SecondOutcome.
int First(int tag) {
  return tag * 10 + 1;
}
int Second(int tag) {
  return tag * 10 + 2;
}

class DeliveryRoundTest : public ::testing::Test {
 protected:
  // Runs one round; returns what it ran, in order.
  std::vector<int> RunRound() {
    ran_.clear();
    EngineParts::Lock lock(parts_.mutex);
    round_.Run(lock);
    return ran_;
  }
  EngineParts::Completion Record(int tag) {
    return [this, tag](ITimer::FinishReason reason) {
      ran_.push_back(reason == ITimer::FinishReason::FirstOutcome ? First(tag) : Second(tag));
    };
  }
  // A steady start due `lateNs` before now.
  std::uint32_t SteadyStart(TimerCore& owner, std::int64_t lateNs, int tag) {
    return parts_.MakeStart(owner, WorkerWake::Now() - lateNs, Record(tag));
  }

  EngineParts parts_;
  DeliveryRound round_{
      DeliveryRound::Parts{parts_.slab, parts_.steady, parts_.polled, parts_.cancelled,
                           parts_.intake, parts_.sequence, parts_.removal, parts_.callbacks,
                           parts_.alarm, parts_.stopping, parts_.repoll},
      std::chrono::milliseconds(1)};
  std::vector<int> ran_;
  TimerCore steadyOwner_{nullptr};
};

// Against a model: starts on the steady clock and on three polled clocks,
// more per clock than one batch holds (kStepBudget), many equally late, and
// some not yet due. Polled starts are late by whole seconds exactly; a steady
// start late by L seconds (by its key) is a little later than that by the
// time the round reads the steady clock, and less than a second later.
TEST_F(DeliveryRoundTest, RunsTheDueStartsOfEveryClockByLatenessThenInStartOrder) {
  constexpr int kClocks = 3;
  std::vector<std::shared_ptr<SetClock>> clocks;
  std::vector<std::unique_ptr<TimerCore>> owners;
  for (int c = 0; c < kClocks; ++c) {
    clocks.push_back(std::make_shared<SetClock>());
    clocks.back()->micros = (std::int64_t{1} << 40) + c * 12345;
    owners.push_back(std::make_unique<TimerCore>(clocks.back()));
  }
  struct Expected {
    int lateness;  // in half seconds, so that a steady start sorts after
    int tag;
  };
  std::vector<Expected> expected;
  std::mt19937 random(20261226);
  constexpr int kStarts = 1400;
  for (int tag = 0; tag < kStarts; ++tag) {
    const int clock = static_cast<int>(random() % (kClocks + 1));  // kClocks: steady
    const int lateSeconds = static_cast<int>(random() % 12);
    const bool due = random() % 8 != 0;
    if (clock == kClocks) {
      SteadyStart(steadyOwner_, due ? lateSeconds * kSecondNs + 1000 : -kHourNs, tag);
      if (due) expected.push_back({2 * lateSeconds + 1, tag});
    } else {
      const std::int64_t reading = clocks[clock]->micros;
      parts_.MakeStart(*owners[clock], reading + (due ? -lateSeconds * kSecondUs : kSecondUs),
                       Record(tag));
      if (due) expected.push_back({2 * lateSeconds, tag});
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected& a, const Expected& b) { return a.lateness > b.lateness; });
  std::vector<int> order;
  for (const Expected& e : expected) order.push_back(First(e.tag));
  EXPECT_EQ(RunRound(), order);
  EXPECT_TRUE(RunRound().empty()) << "the rest is not due";
}

// However many requests are queued, a round takes in at most
// kIntakePerRound of them (so that they cannot hold back its due starts),
// and runs its due starts all the same.
TEST_F(DeliveryRoundTest, TakesInItsShareOfAFloodOfRequestsAndRunsItsDueStarts) {
  for (const std::uint32_t flood : {1U, 1024U, 1025U, 3000U}) {
    SteadyStart(steadyOwner_, kSecondNs, 1);
    for (std::uint32_t i = 0; i < flood; ++i) {
      parts_.QueueStart(steadyOwner_, WorkerWake::Now() + kHourNs, nullptr);
    }
    std::uint32_t queued = parts_.intake.QueuedStarts();
    EXPECT_EQ(RunRound(), std::vector<int>{First(1)}) << flood;
    while (queued > 0) {
      const std::uint32_t left = parts_.intake.QueuedStarts();
      EXPECT_EQ(queued - left,
                std::min(queued, static_cast<std::uint32_t>(DeliveryRound::kIntakePerRound)))
          << flood;
      queued = left;
      if (queued > 0) RunRound();
    }
  }
}

// What a callback does while its round runs reaches a start due in the same
// round before that start runs (a Cancel, its timer's destruction, Stop), or
// waits for the next round (a start made by the callback, due at once).
TEST_F(DeliveryRoundTest, WhatACallbackDoesReachesTheRestOfItsRoundOrTheNext) {
  struct Case {
    const char* name;
    std::vector<int> firstRound;
    std::vector<int> secondRound;
  };
  const Case cases[] = {
      {"cancels a sibling due later in the round", {First(1)}, {Second(2)}},
      {"destroys the sibling's timer", {First(1)}, {}},
      {"stops the engine", {First(1)}, {}},
      {"starts one due at once", {First(1), First(2)}, {First(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts_.stopping.store(false);
    TimerCore sibling{nullptr};
    std::uint32_t second = 0;
    const std::string name = c.name;
    parts_.MakeStart(steadyOwner_, WorkerWake::Now() - 2 * kSecondNs,
                     [&, name](ITimer::FinishReason) {
                       ran_.push_back(First(1));
                       if (name == "cancels a sibling due later in the round") {
                         EXPECT_TRUE(parts_.Cancel(sibling, second));
                       } else if (name == "destroys the sibling's timer") {
                         // What Retire does first, under the mutex.
                         const EngineParts::Lock lock(parts_.mutex);
                         sibling.retiring = true;
                       } else if (name == "stops the engine") {
                         parts_.stopping.store(true);
                       } else {
                         SteadyStart(steadyOwner_, 5 * kSecondNs, 3);
                       }
                     });
    second = SteadyStart(sibling, kSecondNs, 2);
    EXPECT_EQ(RunRound(), c.firstRound);
    EXPECT_EQ(RunRound(), c.secondRound);
    if (sibling.retiring || parts_.stopping.load()) {
      // Left pending for the timer's destructor, or for the drain.
      EXPECT_EQ(sibling.pending.head, second);
      EngineParts::Completion completion;
      const EngineParts::Lock lock(parts_.mutex);
      EXPECT_TRUE(parts_.removal.TakePending(sibling, second, completion));
    }
  }
}

// A polled clock is read without the lock, and a start made while it is
// read may be due at the reading: the round reads again while starts are
// made (a few times at most), and a start made before the reading it keeps
// runs in this round; failing that, every start made since the first read
// waits for the next round.
TEST_F(DeliveryRoundTest, AStartMadeWhileAPolledClockIsReadRunsOnlyIfMadeBeforeTheReading) {
  struct Case {
    std::vector<int> startOnReads;  // the reads (1-based) during which a start is made
    std::vector<int> firstRound;
    std::vector<int> secondRound;
  };
  const Case cases[] = {
      {{}, {First(0)}, {}},
      {{1}, {First(0), First(101)}, {}},
      {{1, 2, 3}, {First(0), First(101), First(102), First(103)}, {}},
      {{1, 2, 3, 4}, {First(0)}, {First(101), First(102), First(103), First(104)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startOnReads.size());
    const auto clock = std::make_shared<SetClock>();
    clock->micros = std::int64_t{1} << 40;
    TimerCore owner{clock};
    parts_.MakeStart(owner, clock->micros - 2 * kSecondUs, Record(0));
    bool firstRound = true;
    clock->onRead = [&](int read) {
      if (firstRound && std::count(c.startOnReads.begin(), c.startOnReads.end(), read) > 0) {
        parts_.MakeStart(owner, clock->micros - kSecondUs, Record(100 + read));
      }
    };
    EXPECT_EQ(RunRound(), c.firstRound);
    firstRound = false;
    EXPECT_EQ(RunRound(), c.secondRound);
  }
}

// Starts due all the time beyond the lead (a server's timeouts, one a
// millisecond): once a round moves the steady wheel, it moves it kMoveAhead
// past the lead, so the next wake-up for moving comes that much later, not
// at the next slot's turn. The round reads the real steady clock: where
// making the starts takes long (under valgrind), the test cannot say.
TEST_F(DeliveryRoundTest, MovesTheSteadyWheelInStridesSoSpreadStartsNeedFewWakeUps) {
  constexpr std::int64_t kMsNs = 1'000'000;
  const std::int64_t lead = DeliveryRound::kSteadyLead.count();
  const std::int64_t made = WorkerWake::Now();
  for (int k = 1; k <= 200; ++k) {
    SteadyStart(steadyOwner_, -(lead + 2 * kMsNs + k * kMsNs), k);
  }
  const std::int64_t before = WorkerWake::Now();
  if (before - made > 4 * kMsNs) {
    GTEST_SKIP() << "making 200 starts took " << (before - made) / kMsNs << " ms here";
  }
  if (!RunRound().empty()) GTEST_SKIP() << "the round ran after the first start was due";
  const std::int64_t wake = round_.NextWake();
  EXPECT_GE(wake - before, DeliveryRound::kMoveAhead.count() / 2);
  // Never later than the earliest start, which is now in the exact queue.
  EXPECT_LE(wake, before + lead + 3 * kMsNs);
}

}  // namespace
}  // namespace Quorin::Time::Service::Detail::Testing
