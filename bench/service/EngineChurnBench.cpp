// Timeout churn through the service engine's parts, from 1 and 4 threads:
// each pair cancels one of the thread's pending starts and starts another,
// 30 s out, at 10 k, 100 k and 1 M pending. The starting threads use the slab
// and the two request queues as the service will (acquire and publish a node,
// push its start; claim an id, win the cancel, push it); a worker thread
// places starts into the timer wheel, takes cancelled ones out, runs their
// SecondOutcome and releases their nodes, and sleeps through WorkerWake.
//
// This is the engine's request path without ThreadTimerFactory's adapter,
// timers and owners' lists: an upper bound for the service's churn. The
// starting threads are held back when the worker falls more than 64 k
// requests behind, so the figure is one the worker sustains. Counters:
// wakes/1k (signals per 1,000 pairs), bytes/start (a node), pending.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "RequestQueue.h"
#include "TimerNode.h"
#include "TimerSlab.h"
#include "TimerWheel.h"
#include "WorkerWake.h"

namespace {

using Quorin::Time::ITimer;
using Quorin::Time::TimerId;
using Quorin::Time::Service::Detail::kNoNode;
using Quorin::Time::Service::Detail::RequestQueue;
using Quorin::Time::Service::Detail::SlabWheelHooks;
using Quorin::Time::Service::Detail::TimerNode;
using Quorin::Time::Service::Detail::TimerSlab;
using Quorin::Time::Service::Detail::TimerWheel;
using Quorin::Time::Service::Detail::WorkerWake;

constexpr std::int64_t kTimeout = 30'000'000'000;  // 30 s in nanoseconds
constexpr unsigned kSlotShift = 20;                // about 1 ms
constexpr std::int64_t kLead = std::int64_t{1} << kSlotShift;
constexpr auto kRequestDelay = std::chrono::milliseconds(1);
constexpr std::size_t kBatch = 1024;
constexpr std::int64_t kMaxBehind = 1 << 16;
// Places of each request queue, as in the service (ServiceEngine::kBacklogBound).
constexpr std::uint32_t kQueuePlaces = 8192;

// Worker-side marks in wheel.next of a node outside the wheel: which of its
// two requests the worker has seen.
constexpr std::uint32_t kStartSeen = 0xFFFFFFFBU;
constexpr std::uint32_t kCancelSeen = 0xFFFFFFFAU;

class Engine {
 public:
  Engine()
      : wheel_(SlabWheelHooks{&slab_}, kSlotShift, WorkerWake::Now()),
        starts_(kQueuePlaces),
        cancels_(kQueuePlaces),
        worker_([this] { Run(); }) {}
  ~Engine() {
    stop_.store(true);
    wake_.ActBy(WorkerWake::kAwake + 1);
    worker_.join();
    // What is still pending keeps its completion; the slab destroys it.
  }

  TimerId* Start(std::int64_t due, const void* owner) {
    const std::uint32_t index = slab_.Acquire();
    TimerNode& node = slab_.At(index);
    node.completion = [this](ITimer::FinishReason) {
      completed_.fetch_add(1, std::memory_order_relaxed);
    };
    node.wheel.due = due;
    node.Publish(owner);
    TimerId* const id = slab_.IdOf(index);
    starts_.Push(index);
    wake_.ActWithin(kRequestDelay, due - kLead);
    return id;
  }

  bool Cancel(const TimerId* id, const void* owner) {
    const TimerSlab::Claim claim = slab_.Find(id);
    if (claim.node == nullptr || !claim.node->TryCancel(claim.generation, owner)) return false;
    cancels_.Push(IndexOf(id));
    wake_.ActWithin(kRequestDelay);
    return true;
  }

  void Pushed(std::uint64_t requests) {
    const std::uint64_t pushed = pushed_.fetch_add(requests, std::memory_order_relaxed) + requests;
    // Signed: the worker may have consumed requests not counted yet.
    while (static_cast<std::int64_t>(pushed - consumed_.load(std::memory_order_relaxed)) >
           kMaxBehind) {
      std::this_thread::yield();
    }
  }

  WorkerWake& wake() { return wake_; }
  std::size_t Pending() const { return placed_.load(std::memory_order_relaxed); }

 private:
  static std::uint32_t IndexOf(const TimerId* id) {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    Quorin::Time::Service::Detail::SlabId::Unpack(reinterpret_cast<std::uintptr_t>(id), index,
                                                  generation);
    return index;
  }

  void OnStart(std::uint32_t index) {
    TimerNode& node = slab_.At(index);
    if (node.TryPlace()) {
      node.wheel.sequence = ++sequence_;
      wheel_.Insert(index);
      placed_.fetch_add(1, std::memory_order_relaxed);
    } else if (node.wheel.next == kCancelSeen) {
      node.wheel.next = kNoNode;
      slab_.Release(index);
    } else {
      node.wheel.next = kStartSeen;
    }
  }

  void OnCancel(std::uint32_t index) {
    TimerNode& node = slab_.At(index);
    const bool placed = node.wheel.prev != kNoNode;
    if (placed) {
      wheel_.Remove(index);
      placed_.fetch_sub(1, std::memory_order_relaxed);
    }
    node.completion(ITimer::FinishReason::SecondOutcome);
    node.completion = nullptr;
    if (placed || node.wheel.next == kStartSeen) {
      node.wheel.next = kNoNode;
      slab_.Release(index);
    } else {
      node.wheel.next = kCancelSeen;
    }
  }

  void Run() {
    bool lingering = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      std::size_t handled = 0;
      for (std::uint32_t index = starts_.Pop(); index != kNoNode; index = starts_.Pop()) {
        OnStart(index);
        if (++handled == kBatch) break;
      }
      for (std::uint32_t index = cancels_.Pop(); index != kNoNode; index = cancels_.Pop()) {
        OnCancel(index);
        if (++handled == 2 * kBatch) break;
      }
      consumed_.fetch_add(handled, std::memory_order_relaxed);
      if (handled != 0) {
        lingering = true;
        continue;
      }
      // Nothing fires in this benchmark: sleep until the next slot, or one
      // request delay while requests keep coming.
      const std::int64_t now = WorkerWake::Now();
      const std::int64_t next = wheel_.NextAdvance();
      std::int64_t until = next == TimerWheel<SlabWheelHooks>::kMinKey ? now : next - kLead;
      if (lingering) until = std::min(until, now + std::chrono::nanoseconds(kRequestDelay).count());
      wake_.Announce(until);
      if (!starts_.Empty() || !cancels_.Empty() || stop_.load()) {
        wake_.Abort();
        continue;
      }
      wake_.Sleep();
      lingering = false;
    }
  }

  TimerSlab slab_;
  TimerWheel<SlabWheelHooks> wheel_;
  RequestQueue starts_;
  RequestQueue cancels_;
  WorkerWake wake_;
  std::uint64_t sequence_ = 0;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::size_t> placed_{0};
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

struct Shared {
  std::unique_ptr<Engine> engine;
  std::vector<TimerId*> pending;
  std::uint64_t signalsBefore = 0;
};
Shared shared;  // NOLINT: the benchmark's threads meet here
const int kOwner = 0;

void Churn(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0) {
    shared.engine = std::make_unique<Engine>();
    shared.pending.assign(n, nullptr);
    const std::int64_t now = WorkerWake::Now();
    for (std::size_t i = 0; i < n; ++i) {
      shared.pending[i] = shared.engine->Start(
          now + kTimeout + static_cast<std::int64_t>(i % 1000) * 1000, &kOwner);
      if (i % 1024 == 1023) shared.engine->Pushed(1024);
    }
    while (shared.engine->Pending() < n) std::this_thread::yield();
    shared.signalsBefore = shared.engine->wake().Signals();
  }
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  const std::size_t first = n / threads * static_cast<std::size_t>(state.thread_index());
  const std::size_t count = n / threads;
  std::uint64_t random = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(state.thread_index());
  std::uint64_t pairs = 0;
  for (auto _ : state) {
    random ^= random << 13U;
    random ^= random >> 7U;
    random ^= random << 17U;
    TimerId*& slot = shared.pending[first + random % count];
    Engine& engine = *shared.engine;
    engine.Cancel(slot, &kOwner);
    slot = engine.Start(WorkerWake::Now() + kTimeout, &kOwner);
    if (++pairs % 512 == 0) engine.Pushed(1024);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double signals =
        static_cast<double>(shared.engine->wake().Signals() - shared.signalsBefore);
    state.counters["wakes/1k"] =
        benchmark::Counter(signals * 1000.0 / static_cast<double>(state.iterations() * threads));
    state.counters["bytes/start"] = static_cast<double>(sizeof(TimerNode));
    shared.engine.reset();
  }
}

BENCHMARK(Churn)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
