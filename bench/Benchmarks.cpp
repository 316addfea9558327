// Timing of each library operation beside its raw baseline.
//
// Benchmarks are named "<operation>/library" and "<operation>/raw"; report.py
// pairs them by that name. Each reports its global allocations per iteration
// as the counter "allocs", counted by the replacement operator new linked in.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "AllocationCounter.h"
#include "Operations.h"

namespace {

using Quorin::Bench::Subjects;

template <void (*Operation)(Subjects&)>
void Run(benchmark::State& state) {
  Subjects subjects;
  const Quorin::TestSupport::AllocationScope allocations;
  for (auto _ : state) {
    Operation(subjects);
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.Allocations()),
                                                benchmark::Counter::kAvgIterations);
}

std::string ClockSource() {
  std::ifstream file("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  return std::getline(file, source) ? source : std::string("unknown");
}

std::string Compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#define QUORIN_BENCH_REGISTER(Operation, Label)                                           \
  benchmark::RegisterBenchmark(Label "/library", Run<Quorin::Bench::Library##Operation>); \
  benchmark::RegisterBenchmark(Label "/raw", Run<Quorin::Bench::Raw##Operation>);
  QUORIN_BENCH_OPERATIONS(QUORIN_BENCH_REGISTER)
#undef QUORIN_BENCH_REGISTER
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("clocksource", ClockSource());
  benchmark::AddCustomContext("compiler", Compiler());
  benchmark::AddCustomContext("allocation_counting",
                              Quorin::TestSupport::AllocationHooksActive() ? "on" : "off");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
