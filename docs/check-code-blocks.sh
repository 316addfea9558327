#!/usr/bin/env bash
# Checks that the ```cpp blocks of a guide, put together in order with one
# empty line between them, are exactly a source file that the build compiles
# and runs, so the guide's code cannot drift from working code. A block right
# after a line `<!-- file: PATH -->` or `<!-- excerpt: PATH -->` is a copy of
# (part of) another file and is left out (tests/testing/CheckGuide.cmake
# checks those).
#
#   check-code-blocks.sh GUIDE.md SOURCE.cpp
set -euo pipefail

guide=$1
source=$2

if ! diff_out=$(diff -u <(awk '/^<!-- (file|excerpt): .* -->$/ {marked = 1; next} /^```cpp$/ {if (marked) {marked = 0; next} if (blocks++) print ""; inside = 1; next} /^```$/ {inside = 0; next} inside' "$guide") "$source"); then
  echo "the C++ blocks of $guide differ from $source (- guide, + source):"
  printf '%s\n' "$diff_out"
  exit 1
fi
echo "the C++ blocks of $guide are $source"
