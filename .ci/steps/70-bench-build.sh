#!/usr/bin/env bash
# Builds the benchmarks so that they keep compiling. Timings are not checked
# here: shared CI machines are too noisy (the instruction-count test in the
# test workflow is the gate).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset bench
cmake --build --preset bench
