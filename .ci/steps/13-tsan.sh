#!/usr/bin/env bash
# The whole suite under ThreadSanitizer, the library itself instrumented too;
# the concurrency tests run many threads on shared objects.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset tsan
cmake --build --preset tsan --parallel "$(nproc)"

lib=build/tsan/libquorin_time.so.1
if ! nm -D "$lib" | grep " U __tsan_" >/dev/null; then
  echo "$lib is not built with ThreadSanitizer"
  exit 1
fi

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --preset tsan --parallel "$(nproc)"
