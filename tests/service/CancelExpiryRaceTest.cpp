// Cancel against expiry on one node's state word, raced hundreds of
// thousands of times: each start is won exactly once, by the canceller or by
// the worker, and the canceller's answer says which.
//
// The two threads meet at every start (a handshake on one atomic) and then
// race. The canceller waits a few spins more after each win and fewer after
// each loss, so that whatever the threads' speeds (a sanitizer, an emulator,
// a loaded machine) it keeps arriving just as the worker makes its two
// transitions (placing the start, beginning its callback): about half the
// rounds go each way, and a canceller that read the word before a transition
// and swaps after it is met thousands of times per run.
//
// Rounds: QUORIN_TIME_RACE_ROUNDS if set; else 300,000, a tenth of that
// under a sanitizer or an emulator (QUORIN_TIME_TESTS_EMULATED, set by the
// build), a hundredth under valgrind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "TestScale.h"
#include "TimerNode.h"
#include "TimerSlab.h"

namespace {

using Quorin::Time::ITimer;
using Quorin::Time::Service::Detail::TimerNode;
using Quorin::Time::Service::Detail::TimerSlab;

const int kOwner = 0;

int RaceRounds() {
  if (const char* value = std::getenv("QUORIN_TIME_RACE_ROUNDS")) {
    return std::max(1, std::atoi(value));
  }
  constexpr int kRounds = 300'000;
  if (RUNNING_ON_VALGRIND) return kRounds / 100;
  if (QUORIN_TIME_TEST_SANITIZED || QUORIN_TIME_TESTS_EMULATED) return kRounds / 10;
  return kRounds;
}

// Waits for `flag` to reach `value`: spins a while, then lets other threads
// run (valgrind and loaded machines run the two threads on one core).
void AwaitValue(const std::atomic<int>& flag, int value) {
  for (int spins = 0; flag.load(std::memory_order_acquire) < value; ++spins) {
    if (spins > 256) std::this_thread::yield();
  }
}

// Waits `spins` steps; every 64th lets other threads run, so that where the
// two threads share one core (valgrind) a long wait hands it to the worker.
void Spin(std::uint32_t spins) {
  for (std::uint32_t i = 1; i <= spins; ++i) {
    if (i % 64 == 0) {
      std::this_thread::yield();
    } else {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
}

// A few spins, of a length that differs from round to round.
std::uint32_t Jitter(std::uint32_t& state) {
  state = state * 1664525U + 1013904223U;
  return (state >> 24) % 16;
}

TEST(CancelExpiryRaceTest, EachStartIsWonExactlyOnceOverManyRaces) {
  TimerSlab slab;
  const int rounds = RaceRounds();
  // Round r: the worker publishes its start (3r + 1); the canceller, once it
  // has the start, says it is ready (3r + 2), and both go, each after its
  // jitter; the canceller's answer comes with 3r + 3.
  std::atomic<int> step{0};
  std::atomic<TimerNode*> node{nullptr};
  std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> cancelWon{false};
  std::thread canceller([&] {
    std::uint32_t state = 7;
    // The canceller's lead over the worker, in spins: longer after a win,
    // shorter after a loss, so that the two steps keep meeting wherever the
    // threads' speeds put the boundary.
    std::uint32_t delay = 0;
    for (int r = 0; r < rounds; ++r) {
      AwaitValue(step, 3 * r + 1);
      TimerNode* const current = node.load();
      const std::uint32_t claimed = generation.load();
      step.store(3 * r + 2, std::memory_order_release);
      Spin(delay + Jitter(state));
      const bool won = current->TryCancel(claimed, &kOwner);
      cancelWon.store(won);
      step.store(3 * r + 3, std::memory_order_release);
      if (won) {
        delay += 1;
      } else if (delay > 0) {
        delay -= 1;
      }
    }
  });
  std::uint32_t state = 11;
  int bothWon = 0;
  int noneWon = 0;
  int cancelsWon = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    const std::uint32_t index = slab.Acquire();
    TimerNode& current = slab.At(index);
    current.completion = [](ITimer::FinishReason) {};
    current.Publish(&kOwner);
    node.store(&current);
    generation.store(current.Generation());
    step.store(3 * r + 1, std::memory_order_release);
    AwaitValue(step, 3 * r + 2);
    Spin(Jitter(state));
    const bool fired = current.TryPlace() && current.ClaimCompletion();
    AwaitValue(step, 3 * r + 3);
    const bool cancelled = cancelWon.load();
    if (fired && cancelled) ++bothWon;
    if (!fired && !cancelled) ++noneWon;
    if (cancelled) ++cancelsWon;
    current.completion = nullptr;
    slab.Release(index);
  }
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(bothWon, 0) << "of " << rounds;
  EXPECT_EQ(noneWon, 0) << "of " << rounds;
  // Both sides must have won some: otherwise the threads never raced.
  EXPECT_GT(cancelsWon, 0);
  EXPECT_LT(cancelsWon, rounds);
  RecordProperty("rounds", rounds);
  RecordProperty("cancelsWon", cancelsWon);
  RecordProperty(
      "ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
