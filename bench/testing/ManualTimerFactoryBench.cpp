// ManualTimerFactory::Advance over k starts due at once among n pending: the
// cost should grow as k log n, not with k times n.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <time/testing/ManualTimerFactory.h>

namespace {

using namespace std::chrono_literals;
using Quorin::Time::Testing::ManualTimerFactory;

// Arguments: k (due in the Advance that is timed), n (pending in all; the
// n - k others are due an hour later).
void AdvanceOverDueStarts(benchmark::State& state) {
  const auto due = static_cast<std::size_t>(state.range(0));
  const auto pending = static_cast<std::size_t>(state.range(1));
  std::uint64_t completed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto factory = std::make_unique<ManualTimerFactory>();
    auto timer = factory->CreateDurationTimer();
    for (std::size_t i = 0; i < pending; ++i) {
      timer->StartWithReason(i < due ? 1ms : 1h, [&completed](auto) { ++completed; });
    }
    state.ResumeTiming();

    if (factory->Advance(1ms) != due) throw std::logic_error("not every due start completed");

    state.PauseTiming();
    factory.reset();  // completes the others
    timer.reset();    // and frees the scheduler, out of the timed part
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(completed);
  state.counters["due"] = static_cast<double>(due);
  state.counters["pending"] = static_cast<double>(pending);
}

BENCHMARK(AdvanceOverDueStarts)
    ->Args({1'000, 1'000})
    ->Args({10'000, 10'000})
    ->Args({100'000, 100'000})
    ->Args({1'000, 100'000})
    ->Args({1'000, 1'000'000})
    // Fixed: setting up a million starts takes longer than the timed part.
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
