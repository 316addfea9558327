#!/usr/bin/env bash
# Counts, under callgrind, the instructions each library operation executes
# beyond its raw baseline, and checks them against the checked-in margins.
#
#   check-instructions.sh DRIVER MARGINS [VALGRIND [CALLGRIND_ANNOTATE]]
#
# DRIVER runs quorin_gate_library_<Op> and quorin_gate_raw_<Op> N times each;
# the extra instructions per operation are the difference of their inclusive
# costs divided by N. Under valgrind the vDSO is not used, so a clock read is
# a system call on both sides; only the difference is checked.
set -euo pipefail

driver=$1
margins=$2
valgrind=${3:-valgrind}
annotate=${4:-callgrind_annotate}
repetitions=1000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$valgrind" --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$driver" "$repetitions" > "$work/valgrind.log" 2>&1 || {
  cat "$work/valgrind.log"
  exit 1
}
"$annotate" --inclusive=yes --threshold=100 "$work/callgrind.out" > "$work/annotate.txt"

# "<inclusive Ir> (<share>) <file>:quorin_gate_<side>_<Op> [<object>]" -> "<side>_<Op> <Ir>"
grep -oE '^ *[0-9,]+ .*quorin_gate_(library|raw)_[A-Za-z0-9]+' "$work/annotate.txt" |
  sed -E 's/^ *([0-9,]+) .*quorin_gate_(library|raw)_([A-Za-z0-9]+)$/\2_\3 \1/; s/,//g' \
    > "$work/costs.txt"

awk -v n="$repetitions" '
  FNR == NR { cost[$1] = $2; next }
  /^[[:space:]]*(#|$)/ { next }
  {
    op = $1; margin = $2
    if (!(("library_" op) in cost) || !(("raw_" op) in cost)) {
      printf "%-26s  no cost found for quorin_gate_library_%s or quorin_gate_raw_%s\n", op, op, op
      failed = 1; next
    }
    lib = cost["library_" op] / n; raw = cost["raw_" op] / n; extra = lib - raw
    verdict = extra <= margin ? "ok" : "OVER"
    if (extra > margin) failed = 1
    printf "%-26s  library %8.1f  raw %8.1f  extra %7.1f  margin %5d  %s\n", op, lib, raw, extra,
           margin, verdict
  }
  END { exit failed }
' "$work/costs.txt" "$margins"
