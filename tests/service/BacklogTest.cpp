// The service's engine with a backlog bound of a few requests per queue (this
// test's build defines QUORIN_TIME_SERVICE_BACKLOG_BOUND), driven directly:
// callers that find a request queue full wait for the worker's intake, or take
// requests in themselves, and their starts keep start order and the contract.
#include <gtest/gtest.h>

#include <time/SteadyClock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ServiceEngine.h"
#include "TimerCore.h"

namespace {

using Quorin::Time::Duration;
using Quorin::Time::ITimer;
using Quorin::Time::TimePoint;
using Quorin::Time::TimerId;
using Quorin::Time::Service::Detail::ServiceEngine;
using Quorin::Time::Service::Detail::TimerCore;

constexpr std::uint32_t kBound = ServiceEngine::kBacklogBound;
static_assert(kBound <= 64, "this test's build sets a small bound");

// Completions, counted per start.
struct Record {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t completed = 0;
  // (thread, k, reason) in the order the callbacks ran.
  struct Entry {
    int thread;
    int k;
    ITimer::FinishReason reason;
    bool early;
  };
  std::vector<Entry> entries;

  void Add(int thread, int k, ITimer::FinishReason reason, bool early) {
    const std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(Entry{thread, k, reason, early});
    ++completed;
    done.notify_all();
  }
  void AwaitAll(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return completed >= count; });
  }
};

// An engine and its worker, stopped and drained as ThreadTimerFactory does.
class Engine {
 public:
  explicit Engine(bool runWorker) {
    if (runWorker) worker_ = std::thread([this] { engine_.Run(); });
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { Stop(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    engine_.Stop();
    if (worker_.joinable()) worker_.join();
    engine_.Drain();
  }

  ServiceEngine& operator*() { return engine_; }
  ServiceEngine* operator->() { return &engine_; }

 private:
  ServiceEngine engine_{ServiceEngine::Options()};
  std::thread worker_;
  bool stopped_ = false;
};

// A timer's state in the engine, registered and retired.
class Core {
 public:
  Core(ServiceEngine& engine, std::shared_ptr<Quorin::Time::IClock> clock)
      : engine_(engine), core_(std::move(clock)) {
    engine_.Register(core_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() { engine_.Retire(core_); }
  TimerCore& operator*() { return core_; }

 private:
  ServiceEngine& engine_;
  TimerCore core_;
};

// Threads churning start+cancel far faster than the worker completes them:
// neither queue ever holds more than the bound plus one request per caller,
// and every start completes exactly once.
TEST(BacklogTest, ChurningThreadsNeverQueueMoreThanTheBoundPlusOneEach) {
  constexpr int kThreads = 4;
  constexpr int kPairs = 500;
  Record record;
  {
    Engine engine(true);
    Core core(*engine, nullptr);
    // The most requests each thread saw queued right after its own calls.
    std::vector<std::uint32_t> mostStarts(kThreads, 0);
    std::vector<std::uint32_t> mostCancels(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::uint32_t& starts = mostStarts[static_cast<std::size_t>(t)];
        std::uint32_t& cancels = mostCancels[static_cast<std::size_t>(t)];
        for (int k = 0; k < kPairs; ++k) {
          ITimer::CompletionCallback completion = [&record, t, k](ITimer::FinishReason reason) {
            record.Add(t, k, reason, false);
          };
          TimerId* const id = engine->StartDuration(*core, std::chrono::hours(1), completion);
          starts = std::max(starts, engine->QueuedStartsForTesting());
          EXPECT_TRUE(engine->Cancel(*core, id));
          cancels = std::max(cancels, engine->QueuedCancelsForTesting());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const std::uint32_t most = *std::max_element(mostStarts.begin(), mostStarts.end());
    const std::uint32_t mostCancelled = *std::max_element(mostCancels.begin(), mostCancels.end());
    EXPECT_LE(most, kBound + kThreads);
    EXPECT_LE(mostCancelled, kBound + kThreads);
    // The bound was reached: the callers had to wait or take requests in.
    EXPECT_GE(std::max(most, mostCancelled), kBound);
    record.AwaitAll(std::size_t{kThreads} * kPairs);
  }
  ASSERT_EQ(record.entries.size(), std::size_t{kThreads} * kPairs) << "a start completed twice";
  std::vector<int> next(kThreads, 0);
  for (const Record::Entry& entry : record.entries) {
    EXPECT_EQ(entry.reason, ITimer::FinishReason::SecondOutcome);
    // SecondOutcomes in the order of their Cancels.
    ASSERT_EQ(entry.k, next[static_cast<std::size_t>(entry.thread)]) << "thread " << entry.thread;
    ++next[static_cast<std::size_t>(entry.thread)];
  }
}

// Starts at one deadline from several threads through full queues, a
// quarter of them cancelled at once: each completes exactly once, those
// whose Cancel won (all, unless the deadline passed meanwhile) with
// SecondOutcome in Cancel order, the others with FirstOutcome, none before
// the deadline, in start order among themselves.
TEST(BacklogTest, StartsOverTheBoundKeepStartOrderAndTheContract) {
  constexpr int kThreads = 4;
  constexpr int kStarts = 600;
  Record record;
  const auto clock = std::make_shared<Quorin::Time::SteadyClock>();
  // Per thread and start: whether its Cancel won. Each thread its own row.
  std::vector<std::vector<char>> won(kThreads, std::vector<char>(kStarts, 0));
  {
    Engine engine(true);
    Core core(*engine, clock);
    const TimePoint deadline = clock->Now() + std::chrono::milliseconds(50);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kStarts; ++k) {
          ITimer::CompletionCallback completion = [&, t, k](ITimer::FinishReason reason) {
            record.Add(t, k, reason, clock->Now() < deadline);
          };
          TimerId* const id = engine->StartDeadline(*core, deadline, completion);
          if (k % 4 == 3) {
            won[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)] =
                engine->Cancel(*core, id) ? 1 : 0;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    record.AwaitAll(std::size_t{kThreads} * kStarts);
  }
  ASSERT_EQ(record.entries.size(), std::size_t{kThreads} * kStarts) << "a start completed twice";
  std::vector<int> nextFired(kThreads, -1);
  std::vector<int> nextCancelled(kThreads, -1);
  for (const Record::Entry& entry : record.entries) {
    const auto thread = static_cast<std::size_t>(entry.thread);
    if (won[thread][static_cast<std::size_t>(entry.k)] != 0) {
      EXPECT_EQ(entry.reason, ITimer::FinishReason::SecondOutcome);
      EXPECT_GT(entry.k, nextCancelled[thread]) << "SecondOutcomes out of Cancel order";
      nextCancelled[thread] = entry.k;
    } else {
      EXPECT_EQ(entry.reason, ITimer::FinishReason::FirstOutcome);
      EXPECT_FALSE(entry.early) << "thread " << entry.thread << " start " << entry.k;
      EXPECT_GT(entry.k, nextFired[thread]) << "equally late starts out of start order";
      nextFired[thread] = entry.k;
    }
  }
}

// No worker at all: a caller over the bound waits for an intake that never
// comes, then takes the requests in itself; the queue never holds more than
// the bound plus its one request, and the drain finds every start pending,
// in start order.
TEST(BacklogTest, WithoutAnIntakeACallerOverTheBoundTakesRequestsInItself) {
  constexpr int kStarts = 4 * static_cast<int>(kBound) + 3;
  Record record;
  {
    Engine engine(false);
    Core core(*engine, nullptr);
    std::vector<TimerId*> ids;
    std::uint32_t most = 0;
    for (int k = 0; k < kStarts; ++k) {
      ITimer::CompletionCallback completion = [&record, k](ITimer::FinishReason reason) {
        record.Add(0, k, reason, false);
      };
      ids.push_back(engine->StartDuration(*core, std::chrono::hours(1), completion));
      most = std::max(most, engine->QueuedStartsForTesting());
    }
    EXPECT_LE(most, kBound + 1);
    for (TimerId* const id : ids) EXPECT_TRUE(engine->IsPending(*core, id));
    engine.Stop();
  }
  ASSERT_EQ(record.entries.size(), std::size_t{kStarts});
  for (int k = 0; k < kStarts; ++k) {
    EXPECT_EQ(record.entries[static_cast<std::size_t>(k)].k, k) << "drained out of start order";
    EXPECT_EQ(record.entries[static_cast<std::size_t>(k)].reason,
              ITimer::FinishReason::SecondOutcome);
  }
}

// A caller over the bound that holds a lock the worker's running callback
// waits for: waiting for the worker would deadlock, so after a short wait the
// caller takes the requests in itself and returns.
TEST(BacklogTest, ACallerHoldingALockThatTheWorkersCallbackNeedsDoesNotDeadlock) {
  Engine engine(true);
  Core core(*engine, nullptr);
  std::mutex applicationLock;
  std::promise<void> entered;
  std::promise<void> callerDone;
  std::thread caller([&] {
    const std::lock_guard<std::mutex> hold(applicationLock);
    ITimer::CompletionCallback blocking = [&](ITimer::FinishReason) {
      entered.set_value();
      const std::lock_guard<std::mutex> wait(applicationLock);
    };
    engine->StartDuration(*core, Duration::zero(), blocking);
    entered.get_future().wait();  // the worker now waits for applicationLock
    for (std::uint32_t k = 0; k < 3 * kBound; ++k) {
      ITimer::CompletionCallback nothing;
      engine->StartDuration(*core, std::chrono::hours(1), nothing);
    }
    callerDone.set_value();
  });
  if (callerDone.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: a caller over the bound waits for a blocked worker\n");
    std::_Exit(1);
  }
  caller.join();
  EXPECT_LE(engine->QueuedStartsForTesting(), kBound);
}

}  // namespace
