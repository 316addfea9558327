#!/usr/bin/env bash
# Every C++ file in the repository is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-format >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends clang-format
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.h' -o -name '*.hpp' \
    -o -name '*.cpp' -o -name '*.cc' \) -print | LC_ALL=C sort)
fi
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"
