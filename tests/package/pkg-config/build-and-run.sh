#!/usr/bin/env bash
# A client of an installed quorin_time, compiled with the flags of
# `pkg-config --cflags --libs MODULE` alone and run against its libdir.
#
#   build-and-run.sh PC_DIR OUT_DIR VERSION [MODULE]
#
# MODULE is quorin-time (the default), quorin-time-service or
# quorin-time-testing; the client then uses that library (tests/package/app.cpp).
# A companion's module must also require quorin-time: alone, without
# quorin-time.pc beside it, pkg-config must refuse it and name quorin-time.
# PC_DIR is the only directory pkg-config searches. CXX, CXXFLAGS and LDFLAGS
# come from the environment.
set -euo pipefail

pc_dir=$1
out_dir=$2
version=$3
module=${4:-quorin-time}
src=$(cd "$(dirname "$0")/.." && pwd)/app.cpp

case $module in
  quorin-time) uses= ;;
  quorin-time-service) uses=-DQUORIN_TIME_CLIENT_SERVICE ;;
  quorin-time-testing) uses=-DQUORIN_TIME_CLIENT_TESTING ;;
  *) echo "unknown module $module"; exit 2 ;;
esac

export PKG_CONFIG_LIBDIR=$pc_dir
unset PKG_CONFIG_PATH

actual=$(pkg-config --modversion "$module")
if [ "$actual" != "$version" ]; then
  echo "$module.pc says version $actual, expected $version"
  exit 1
fi

mkdir -p "$out_dir"
if [ "$module" != quorin-time ]; then
  # Where the core's module is missing, pkg-config's own error names it.
  alone=$out_dir/alone
  rm -rf "$alone"
  mkdir -p "$alone"
  cp "$pc_dir/$module.pc" "$alone/"
  if error=$(PKG_CONFIG_LIBDIR=$alone pkg-config --cflags --libs "$module" 2>&1); then
    echo "$module resolves without quorin-time.pc: $error"
    exit 1
  fi
  if ! grep -Eq "quorin-time([^-]|$)" <<<"$error"; then
    echo "without quorin-time.pc, pkg-config's error does not name quorin-time: $error"
    exit 1
  fi
fi
if [ "$module" = quorin-time-service ]; then
  # The service's header holds a std::thread: compile and link with -pthread.
  for flags in --cflags --libs; do
    if ! grep -Eq "(^| )-pthread( |$)" <<<"$(pkg-config "$flags" "$module")"; then
      echo "pkg-config $flags $module lacks -pthread"
      exit 1
    fi
  done
fi

# shellcheck disable=SC2046,SC2086 # the flags are lists of words
"${CXX:-c++}" ${CXXFLAGS:-} -std=c++17 $uses "$src" $(pkg-config --cflags --libs "$module") \
  ${LDFLAGS:-} -o "$out_dir/app"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir "$module") "$out_dir/app"
