#!/usr/bin/env bash
# Compares the defined dynamic symbols of a built libquorin_time with the
# checked-in list, and checks that the library exports members of its
# exported classes only and runs no static initializer of its own.
#
#   check-exported-symbols.sh LIBRARY EXPECTED_LIST [--update]
set -euo pipefail

lib=$1
expected=$2
mode=${3:-}

# Classes whose members form the exported surface.
classes='IClock|ISystemClock|ISteadyClock|SystemClock|SteadyClock|IChronometer|Chronometer|ITimer|IDurationTimer|IDeadlineTimer|ClockFactory|TimerFactory|Factory'
core_classes='TimerSimple'

# Names only, each once: compilers differ in symbol kinds (weak or not) and in
# whether complete- and base-object constructors are separate symbols.
actual=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- | LC_ALL=C sort -u)

if [ "$mode" = "--update" ]; then
  printf '%s\n' "$actual" > "$expected"
  echo "updated $expected"
  exit 0
fi

status=0

if ! diff_out=$(diff -u "$expected" <(printf '%s\n' "$actual")); then
  echo "exported symbols differ from $expected (- expected, + built):"
  printf '%s\n' "$diff_out"
  status=1
fi

# Every symbol must belong to one of the exported classes.
member="^((non-)?virtual thunk to |vtable for |VTT for |typeinfo for |typeinfo name for )?"
member+="(Quorin::Time::($classes)|Quorin::Core::($core_classes))(::|$)"
strays=$(printf '%s\n' "$actual" | grep -v -E "$member" || true)
if [ -n "$strays" ]; then
  echo "symbols that are not members of an exported class:"
  printf '%s\n' "$strays"
  status=1
fi

# The library runs no code of its own at load.
inits=$(nm -C "$lib" 2>/dev/null | grep -E '_GLOBAL__sub_I|_GLOBAL__I_|__static_initialization' || true)
if [ -n "$inits" ]; then
  echo "static initializers found:"
  printf '%s\n' "$inits"
  status=1
fi

[ $status -eq 0 ] && echo "exported surface matches $expected ($(printf '%s\n' "$actual" | wc -l) symbols)"
exit $status
