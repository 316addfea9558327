#!/usr/bin/env bash
# The suite of the test workflow's Debug build (build/dev, built again only if
# this step runs alone) under valgrind memcheck: any memory error or leak
# fails. Left out: tests labelled `valgrind` (they run under valgrind
# already), the package tests (they build and run client projects), the
# deterministic-schedule tests (the engine compiled for its scheduler, not as
# shipped) and the conformance runs through the loop drivers and of the
# examples' timer (the engine of the factories' own runs again; the sanitizer
# steps run them). The allocation-counting tests skip themselves here.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v valgrind >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends valgrind
fi

cmake --preset dev
cmake --build --preset dev --parallel "$(nproc)"

ctest --test-dir build/dev -T memcheck --no-tests=error \
  --label-exclude 'valgrind|package|dsched|conformance-driver|conformance-example' \
  --parallel "$(nproc)" --output-on-failure \
  --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full \
--errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
--track-origins=yes --num-callers=30"
