#!/usr/bin/env bash
# .clang-tidy's checks over src/ and include/, every warning an error. The
# sources come from the compile commands of a clang configuration; the public
# headers are reached through the build's one-header translation units.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-tidy >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends clang-tidy
fi

build=build/clang-tidy
cmake --preset clang -B "$build"

root=$(pwd)
mapfile -t files < <({ find src -name '*.cpp'; find "$build/tests/headers/cxx17" -name '*.cpp'; } \
  | LC_ALL=C sort)
if [ "${#files[@]}" -eq 0 ]; then
  echo "clang-tidy: nothing to check"
  exit 1
fi
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
    --header-filter="^$root/(include|src)/"
echo "clang-tidy: ${#files[@]} translation units clean"
