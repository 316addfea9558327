#!/usr/bin/env bash
# The timer service's engine on the deterministic schedule with far more
# seeds than the suite runs: each scenario for a bounded time, two at a time,
# from a first seed that changes with every run (printed, so that a failure
# can be rerun; each failure also prints its own replay command).
#
#   QUORIN_DSCHED_SECONDS     time per scenario (default 25)
#   QUORIN_DSCHED_SEEDS       at most this many seeds per scenario (default 200000)
#   QUORIN_DSCHED_FIRST_SEED  first seed (default: the time of day)
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset release
cmake --build --preset release --parallel "$(nproc)" --target quorin_time_dsched_tests

export QUORIN_DSCHED_SECONDS=${QUORIN_DSCHED_SECONDS:-25}
export QUORIN_DSCHED_SEEDS=${QUORIN_DSCHED_SEEDS:-200000}
export QUORIN_DSCHED_FIRST_SEED=${QUORIN_DSCHED_FIRST_SEED:-$(date +%s)}
echo "first seed: $QUORIN_DSCHED_FIRST_SEED"

tests=build/release/tests/dsched/quorin_time_dsched_tests
# The scenarios the build enables (disabled ones are known faults).
mapfile -t scenarios < <("$tests" --gtest_list_tests --gtest_filter='DschedService.*:DschedLoop.*' |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | grep -v -e DISABLED_ -e Replays)

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
run() {
  "$tests" --gtest_filter="$1" >"$logs/$1.log" 2>&1 || { echo "FAILED: $1"; cat "$logs/$1.log"; return 1; }
  grep -h "^dsched:" "$logs/$1.log" | sed "s/^/$1: /"
}
for ((i = 0; i < ${#scenarios[@]}; i += 2)); do
  pids=()
  for scenario in "${scenarios[@]:i:2}"; do
    run "$scenario" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
done
exit "$status"
