#!/usr/bin/env bash
# The whole suite built with clang++ (warnings are errors under CI).
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset clang
cmake --build --preset clang --parallel "$(nproc)"
ctest --preset clang --parallel "$(nproc)"
