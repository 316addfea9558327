#!/usr/bin/env bash
# Compares the exported symbols of a built quorin_time shared library with
# the checked-in list, and checks that the library exports members of its
# exported classes only and runs no static initializer of its own.
#
#   check-exported-symbols.sh LIBRARY EXPECTED_LIST [--update]
#
# LIBRARY is an ELF shared object (its defined dynamic symbols) or a Windows
# DLL (its export table). The tools come from NM, OBJDUMP and CXXFILT when
# set (a cross toolchain's), else nm, objdump and c++filt.
#
# One list serves every target: both sides are normalised first, so that
# std::int64_t reads `long` whether the target spells it `long` or
# `long long` (likewise intmax_t in std::ratio's arguments), and the standard
# library's inline namespace (std::__1 of libc++, std::__cxx11 of libstdc++)
# is dropped. Platform-specific kinds of symbol are left out of the
# comparison where the platform differs, each named below; anything else a
# target adds or lacks fails.
set -euo pipefail

lib=$1
expected=$2
mode=${3:-}

nm=${NM:-nm}
objdump=${OBJDUMP:-objdump}
cxxfilt=${CXXFILT:-c++filt}

# Classes whose members form the exported surface.
classes='IClock|ISystemClock|ISteadyClock|SystemClock|SteadyClock|IChronometer|Chronometer|ITimer|IDurationTimer|IDeadlineTimer|ClockFactory|TimerFactory|Factory'
core_classes='TimerSimple'

normalise() {
  sed -E -e 's/\blong long\b/long/g' \
         -e 's/\b([0-9]+)ll\b/\1l/g' \
         -e 's/\bstd::(__1|__cxx11)::/std::/g'
}

# Names only, each once: compilers differ in symbol kinds (weak or not) and in
# whether complete- and base-object constructors are separate symbols.
case "$lib" in
  *.dll | *.DLL)
    # Windows DLLs export, beyond the ELF list, the construction vtables of
    # exported classes with virtual bases; they do not export type
    # information names (MinGW's type_info compares names by content).
    platform_kinds='^(construction vtable for |typeinfo name for )'
    # A marked class of which the list has the type information alone (no
    # member, no vtable: the ELF build keeps the rest local) has its vtable
    # and VTT exported too.
    dll_vtables=1
    raw=$("$objdump" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | "$cxxfilt")
    ;;
  *)
    platform_kinds=
    dll_vtables=
    raw=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | "$cxxfilt")
    ;;
esac
actual=$(printf '%s\n' "$raw" | normalise | LC_ALL=C sort -u)

if [ "$mode" = "--update" ]; then
  if [ -n "$platform_kinds" ]; then
    echo "update the list from an ELF build (x86-64 Linux), not from $lib"
    exit 1
  fi
  printf '%s\n' "$actual" > "$expected"
  echo "updated $expected"
  exit 0
fi

drop_platform_kinds() {
  if [ -n "$platform_kinds" ]; then grep -v -E "$platform_kinds" || true; else cat; fi
}

status=0

want=$(normalise < "$expected" | LC_ALL=C sort -u | drop_platform_kinds)
have=$(printf '%s\n' "$actual" | drop_platform_kinds)
if [ -n "$dll_vtables" ]; then
  typed=$(printf '%s\n' "$want" | sed -n 's/^typeinfo for //p' | while read -r class; do
    printf '%s\n' "$want" | grep -q -F -e "$class::" -e "vtable for $class" || printf '%s\n' "$class"
  done)
  unlisted=$(LC_ALL=C comm -23 \
    <(printf '%s\n' "$typed" | sed -e 's/^/vtable for /' -e 'p' -e 's/^vtable /VTT /' | LC_ALL=C sort -u) \
    <(printf '%s\n' "$want"))
  have=$(LC_ALL=C comm -23 <(printf '%s\n' "$have") <(printf '%s\n' "$unlisted"))
fi
if ! diff_out=$(diff -u <(printf '%s\n' "$want") <(printf '%s\n' "$have")); then
  echo "exported symbols differ from $expected (- expected, + built; both normalised):"
  printf '%s\n' "$diff_out"
  status=1
fi

# Every symbol must belong to one of the exported classes.
# A construction vtable belongs to the class it is built for (X-in-<class>).
member="^((non-)?virtual thunk to |vtable for |VTT for |typeinfo for |typeinfo name for )?"
member+="(Quorin::Time::($classes)|Quorin::Core::($core_classes))(::|$)"
member+="|^construction vtable for Quorin::[A-Za-z:]+-in-Quorin::Time::($classes)$"
strays=$(printf '%s\n' "$actual" | grep -v -E "$member" || true)
if [ -n "$strays" ]; then
  echo "symbols that are not members of an exported class:"
  printf '%s\n' "$strays"
  status=1
fi

# The library runs no code of its own at load.
inits=$("$nm" "$lib" 2>/dev/null | grep -E '_GLOBAL__sub_I|_GLOBAL__I_|__static_initialization' || true)
if [ -n "$inits" ]; then
  echo "static initializers found:"
  printf '%s\n' "$inits"
  status=1
fi

[ $status -eq 0 ] && echo "exported surface matches $expected ($(printf '%s\n' "$actual" | wc -l) symbols)"
exit $status
