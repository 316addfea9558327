#!/usr/bin/env bash
# Compares the ABI of a built shared library with a checked-in abidw baseline.
# Passes when nothing changed or when symbols were only added; fails on any
# removed or changed function, variable or type, and on any tool error.
#
#   check-abi.sh LIBRARY BASELINE
#
# The one suppression is abi/private-types.suppr (the companions' private
# types, declared in no installed header); libabigail's default one is not
# applied, and the library must carry debug information.
set -euo pipefail

lib=$1
baseline=$2

# abidiff's exit status is a bit set.
readonly ERROR=1 USAGE_ERROR=2 ABI_CHANGE=4 ABI_INCOMPATIBLE_CHANGE=8

status=0
report=$(abidiff --no-default-suppression --fail-no-debug-info --no-added-syms \
  --suppressions "$(dirname "$0")/private-types.suppr" "$baseline" "$lib") || status=$?
printf '%s\n' "$report"

if (( status & (ERROR | USAGE_ERROR) )); then
  echo "abidiff failed (exit status $status)"
  exit 1
fi
if (( status & ABI_INCOMPATIBLE_CHANGE )); then
  echo "ABI gate: incompatible change against $baseline"
  exit 1
fi
if (( status & ABI_CHANGE )); then
  # With --no-added-syms, added functions and variables do not count; any
  # change that remains is a removal or a change of something that existed.
  echo "ABI gate: change against $baseline"
  exit 1
fi
echo "ABI gate: $(basename "$lib") matches $baseline (added symbols allowed)"
