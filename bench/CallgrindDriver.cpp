// Runs each library operation and its raw baseline n times, each in a function
// of its own, for callgrind to count instructions per function.
//
//   quorin_time_callgrind_driver [n]      (default 1000)
//
// check-instructions.sh reads the inclusive cost of quorin_gate_library_<Op>
// and quorin_gate_raw_<Op> and divides their difference by n. Every operation
// runs once before measuring, so lazy symbol binding and the allocator's first
// use fall outside the measured functions.

#include <cstdlib>

#include "Operations.h"

using Quorin::Bench::Subjects;

// Not inlined, not cloned: callgrind must find each function under its name.
#if defined(__clang__)
#define QUORIN_GATE_FUNCTION extern "C" __attribute__((noinline, used))
#else
#define QUORIN_GATE_FUNCTION extern "C" __attribute__((noinline, noipa, used))
#endif

#define QUORIN_GATE_DEFINE(Operation, Label)                                       \
  QUORIN_GATE_FUNCTION void quorin_gate_library_##Operation(Subjects& s, long n) { \
    for (long i = 0; i < n; ++i) Quorin::Bench::Library##Operation(s);             \
  }                                                                                \
  QUORIN_GATE_FUNCTION void quorin_gate_raw_##Operation(Subjects& s, long n) {     \
    for (long i = 0; i < n; ++i) Quorin::Bench::Raw##Operation(s);                 \
  }
QUORIN_BENCH_OPERATIONS(QUORIN_GATE_DEFINE)
#undef QUORIN_GATE_DEFINE

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  Subjects subjects;

#define QUORIN_GATE_WARM(Operation, Label)     \
  Quorin::Bench::Library##Operation(subjects); \
  Quorin::Bench::Raw##Operation(subjects);
  QUORIN_BENCH_OPERATIONS(QUORIN_GATE_WARM)
#undef QUORIN_GATE_WARM

#define QUORIN_GATE_RUN(Operation, Label)       \
  quorin_gate_library_##Operation(subjects, n); \
  quorin_gate_raw_##Operation(subjects, n);
  QUORIN_BENCH_OPERATIONS(QUORIN_GATE_RUN)
#undef QUORIN_GATE_RUN
  return 0;
}
