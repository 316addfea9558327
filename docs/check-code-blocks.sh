#!/usr/bin/env bash
# Checks that the ```cpp blocks of a guide, put together in order with one
# empty line between them, are exactly a source file that the build compiles
# and runs, so the guide's code cannot drift from working code.
#
#   check-code-blocks.sh GUIDE.md SOURCE.cpp
set -euo pipefail

guide=$1
source=$2

if ! diff_out=$(diff -u <(awk '/^```cpp$/ {if (blocks++) print ""; inside = 1; next} /^```$/ {inside = 0; next} inside' "$guide") "$source"); then
  echo "the C++ blocks of $guide differ from $source (- guide, + source):"
  printf '%s\n' "$diff_out"
  exit 1
fi
echo "the C++ blocks of $guide are $source"
