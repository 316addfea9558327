#!/usr/bin/env bash
# Runs the libFuzzer targets (clang, ASan, UBSan, library instrumented) for a
# bounded time each, starting from the checked-in seeds. Any finding fails;
# its reproducer is left in build/fuzz/artifacts/.
#
#   QUORIN_TIME_FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ] && ! compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null; then
  apt-get install -y --no-install-recommends clang libclang-rt-14-dev
fi

seconds=${QUORIN_TIME_FUZZ_SECONDS:-60}
build=build/fuzz

cmake --preset fuzz
cmake --build --preset fuzz --parallel "$(nproc)" --target quorin_time_fuzz_time

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in quorin_time_fuzz_time; do
  # Each seed once, then fuzzing proper into a scratch corpus.
  "$build/tests/fuzz/$target" tests/fuzz/corpus/*
  corpus=$build/corpus/$target
  rm -rf "$corpus"
  mkdir -p "$corpus" "$build/artifacts"
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" tests/fuzz/corpus
done
