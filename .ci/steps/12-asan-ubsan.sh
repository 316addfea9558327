#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# library itself instrumented too. Any report fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib/suite.sh

# -O1, as the sanitizers advise: they find the same faults, and the build is
# faster.
cmake --preset asan-ubsan "${suite_configure_options[@]}" '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG'
cmake --build --preset asan-ubsan --parallel "$(nproc)"

# The library must carry the instrumentation, not only the tests.
lib=build/asan-ubsan/libquorin_time.so.1
for runtime in __asan_ __ubsan_handle_; do
  if ! nm -D "$lib" | grep " U $runtime" >/dev/null; then
    echo "$lib is not built with the sanitizer ($runtime)"
    exit 1
  fi
done

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The package tests build and run clients, which test the install, not memory.
ctest --preset asan-ubsan --parallel "$(nproc)" --label-exclude package
