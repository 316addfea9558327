// Start-and-cancel pairs on the service's timer queue alone, against an
// indexed binary heap (the usual baseline: O(log n) start and cancel), at
// 10 k, 100 k and 1 M pending starts due about 30 s out. One pair cancels a
// random pending start and starts another 30 s from "now".
//
//   Wheel/N       the timer wheel's Insert and Remove (WheelHook per start)
//   Heap/N        the indexed binary heap's push and erase
//   SlabWheel/N   a whole start on the engine's parts: a slab node with its
//                 completion callback, published, placed and inserted; the
//                 cancel's compare-and-swap, removal and release
//   Expiry/N      the wheel's side of the fire load: N slab starts inserted in
//                 random order, due one a microsecond on average over N us;
//                 the clock walks through them and each step moves the wheel
//                 down ahead of it as the delivery round does (the engine's
//                 lead: 2^25 ns plus 512 ns a start, at most 2^30 ns) and
//                 takes what is due, in steps of 256. Per start: its moves
//                 down, its pop and its release, no callback
//
// The figures are per pair, but for Expiry: the time of one whole expiry of
// N starts, and starts per second. Run on a quiet machine, pinned, repeated.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "TimerNode.h"
#include "TimerSlab.h"
#include "TimerWheel.h"

namespace {

using Quorin::Time::ITimer;
using Quorin::Time::Service::Detail::SlabWheelHooks;
using Quorin::Time::Service::Detail::TimerSlab;
using Quorin::Time::Service::Detail::TimerWheel;
using Quorin::Time::Service::Detail::WheelHook;

constexpr std::int64_t kNow = std::int64_t{1} << 40;  // nanoseconds
constexpr std::int64_t kTimeout = 30'000'000'000;     // 30 s
constexpr std::int64_t kSpread = 2'000'000'000;       // starts over 2 s
constexpr unsigned kSlotShift = 20;                   // about 1 ms

// xorshift64: cheap, and the same sequence for every queue.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t operator()() {
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    return state;
  }
};

std::int64_t InitialDue(Random& random) {
  return kNow + kTimeout - kSpread + static_cast<std::int64_t>(random() % (2 * kSpread));
}

struct VectorHooks {
  std::vector<WheelHook>* hooks;
  WheelHook& operator()(std::uint32_t index) const { return (*hooks)[index]; }
  std::uint32_t Generation(std::uint32_t) const { return 0; }
};

void Wheel(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<WheelHook> hooks(n);
  TimerWheel<VectorHooks> wheel(VectorHooks{&hooks}, kSlotShift, kNow);
  Random random;
  std::uint64_t sequence = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    hooks[i].due = InitialDue(random);
    hooks[i].sequence = ++sequence;
    wheel.Insert(i);
  }
  std::int64_t offset = 0;
  for (auto _ : state) {
    const auto index = static_cast<std::uint32_t>(random() % n);
    wheel.Remove(index);
    hooks[index].due = kNow + kTimeout + (++offset & 0xFFFFF);
    hooks[index].sequence = ++sequence;
    wheel.Insert(index);
  }
  benchmark::DoNotOptimize(wheel.Size());
  state.counters["bytes/start"] = static_cast<double>(sizeof(WheelHook));
}

// A min-heap of (due, sequence, index) with each start's position, so that a
// cancel erases in place.
class IndexedHeap {
 public:
  explicit IndexedHeap(std::uint32_t n) : position_(n, kAbsent) { heap_.reserve(n); }

  void Push(std::uint32_t index, std::int64_t due, std::uint64_t sequence) {
    heap_.push_back(Entry{due, sequence, index});
    position_[index] = static_cast<std::uint32_t>(heap_.size() - 1);
    Up(heap_.size() - 1);
  }
  void Erase(std::uint32_t index) {
    const std::size_t at = position_[index];
    position_[index] = kAbsent;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    heap_[at] = last;
    position_[last.index] = static_cast<std::uint32_t>(at);
    Up(at);
    Down(position_[last.index]);
  }
  std::size_t Size() const { return heap_.size(); }

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFU;
  struct Entry {
    std::int64_t due;
    std::uint64_t sequence;
    std::uint32_t index;
  };
  static bool Less(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
  }
  void Place(std::size_t at, const Entry& entry) {
    heap_[at] = entry;
    position_[entry.index] = static_cast<std::uint32_t>(at);
  }
  void Up(std::size_t at) {
    const Entry entry = heap_[at];
    while (at > 0 && Less(entry, heap_[(at - 1) / 2])) {
      Place(at, heap_[(at - 1) / 2]);
      at = (at - 1) / 2;
    }
    Place(at, entry);
  }
  void Down(std::size_t at) {
    const Entry entry = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && Less(heap_[child + 1], heap_[child])) ++child;
      if (!Less(heap_[child], entry)) break;
      Place(at, heap_[child]);
      at = child;
    }
    Place(at, entry);
  }

  std::vector<Entry> heap_;
  std::vector<std::uint32_t> position_;
};

void Heap(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  IndexedHeap heap(n);
  Random random;
  std::uint64_t sequence = 0;
  for (std::uint32_t i = 0; i < n; ++i) heap.Push(i, InitialDue(random), ++sequence);
  std::int64_t offset = 0;
  for (auto _ : state) {
    const auto index = static_cast<std::uint32_t>(random() % n);
    heap.Erase(index);
    heap.Push(index, kNow + kTimeout + (++offset & 0xFFFFF), ++sequence);
  }
  benchmark::DoNotOptimize(heap.Size());
  state.counters["bytes/start"] = 24.0 + 4.0;
}

void SlabWheel(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  TimerSlab slab;
  TimerWheel<SlabWheelHooks> wheel(SlabWheelHooks{&slab}, kSlotShift, kNow);
  Random random;
  std::uint64_t sequence = 0;
  int owner = 0;
  std::vector<std::uint32_t> pending(n);
  auto start = [&](std::int64_t due) {
    const std::uint32_t index = slab.Acquire();
    Quorin::Time::Service::Detail::TimerNode& node = slab.At(index);
    node.completion = [&owner](ITimer::FinishReason) { ++owner; };
    node.wheel.due = due;
    node.Publish(&owner);
    node.TryPlace();
    node.wheel.sequence = ++sequence;
    wheel.Insert(index);
    return index;
  };
  for (std::uint32_t i = 0; i < n; ++i) pending[i] = start(InitialDue(random));
  std::int64_t offset = 0;
  for (auto _ : state) {
    const auto at = static_cast<std::size_t>(random() % n);
    const std::uint32_t index = pending[at];
    const TimerSlab::Claim claim = slab.Find(slab.IdOf(index));
    if (claim.node->TryCancel(claim.generation, &owner)) {
      wheel.Remove(index);
      claim.node->completion = nullptr;
      slab.Release(index);
    }
    pending[at] = start(kNow + kTimeout + (++offset & 0xFFFFF));
  }
  benchmark::DoNotOptimize(wheel.Size());
  state.counters["bytes/start"] =
      static_cast<double>(sizeof(Quorin::Time::Service::Detail::TimerNode));
}

void Expiry(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  constexpr std::size_t kStep = 256;
  constexpr std::int64_t kMicro = 1000;
  TimerSlab slab;
  std::vector<std::uint32_t> popped(kStep);
  Random random;
  int owner = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TimerWheel<SlabWheelHooks> wheel(SlabWheelHooks{&slab}, kSlotShift, kNow);
    // Due well past the first lead, so that every start begins in the wheel.
    const std::int64_t first = kNow + (std::int64_t{1} << 31);
    std::uint64_t sequence = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t index = slab.Acquire();
      Quorin::Time::Service::Detail::TimerNode& node = slab.At(index);
      node.wheel.due = first + static_cast<std::int64_t>(random() % n) * kMicro;
      node.Publish(&owner);
      node.TryPlace();
      node.wheel.sequence = ++sequence;
      wheel.Insert(index);
    }
    state.ResumeTiming();
    for (std::int64_t now = first; !wheel.Empty(); now += 64 * kMicro) {
      const std::uint64_t lead = std::min<std::uint64_t>(
          (std::uint64_t{1} << 25) + 512 * wheel.Size(), std::uint64_t{1} << 30);
      for (;;) {
        wheel.Advance(now + static_cast<std::int64_t>(lead), kStep);
        const std::size_t count = wheel.PopDue(now, popped.data(), kStep);
        for (std::size_t k = 0; k < count; ++k) slab.Release(popped[k]);
        if (count == 0 && wheel.NextAdvance() > now + static_cast<std::int64_t>(lead)) break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

BENCHMARK(Wheel)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(Heap)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(SlabWheel)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
BENCHMARK(Expiry)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
