#!/usr/bin/env bash
# The differential test of both timer factories against the model of the
# timer contract, with far more sequences than the suite runs: each factory
# for a bounded time, from a first seed that changes with every run (printed,
# so that a failure can be rerun). A failure prints its shortest sequence.
#
#   QUORIN_TIME_MODEL_SECONDS    time per factory (default 30)
#   QUORIN_TIME_MODEL_SEQUENCES  at most this many per factory (default: no limit)
#   QUORIN_TIME_MODEL_SEED       first seed (default: the time of day)
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset release
cmake --build --preset release --parallel "$(nproc)" --target quorin_time_model_tests

export QUORIN_TIME_MODEL_SECONDS=${QUORIN_TIME_MODEL_SECONDS:-30}
export QUORIN_TIME_MODEL_SEQUENCES=${QUORIN_TIME_MODEL_SEQUENCES:-18446744073709551615}
export QUORIN_TIME_MODEL_SEED=${QUORIN_TIME_MODEL_SEED:-$(date +%s)}
echo "first seed: $QUORIN_TIME_MODEL_SEED"
build/release/tests/model/quorin_time_model_tests --gtest_filter='DifferentialTest.*'
