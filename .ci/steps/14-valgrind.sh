#!/usr/bin/env bash
# The whole suite under valgrind memcheck: any memory error or leak fails.
# Tests labelled `valgrind` run under valgrind already and are left out; the
# allocation-counting tests skip themselves under valgrind.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v valgrind >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends valgrind
fi

cmake --preset valgrind
cmake --build --preset valgrind --parallel "$(nproc)"

ctest --test-dir build/valgrind -T memcheck --label-exclude valgrind --no-tests=error \
  --parallel "$(nproc)" --output-on-failure \
  --overwrite "MemoryCheckCommand=$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=1 --leak-check=full \
--errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible \
--track-origins=yes --num-callers=30"
