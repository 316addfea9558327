#!/usr/bin/env bash
# The whole suite under ThreadSanitizer, the library itself instrumented too;
# the concurrency tests run many threads on shared objects.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib/suite.sh

# -O1, as for AddressSanitizer: a faster build, the same races.
cmake --preset tsan "${suite_configure_options[@]}" '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG'
cmake --build --preset tsan --parallel "$(nproc)"

lib=build/tsan/libquorin_time.so.1
if ! nm -D "$lib" | grep " U __tsan_" >/dev/null; then
  echo "$lib is not built with ThreadSanitizer"
  exit 1
fi

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The package tests build and run clients, which test the install, not races.
ctest --preset tsan --parallel "$(nproc)" --label-exclude package
