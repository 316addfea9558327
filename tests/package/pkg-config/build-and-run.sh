#!/usr/bin/env bash
# A client of an installed quorin_time, compiled with the flags of
# `pkg-config --cflags --libs quorin-time` and run against its libdir.
#
#   build-and-run.sh PC_DIR OUT_DIR VERSION
#
# PC_DIR is the only directory pkg-config searches. CXX, CXXFLAGS and LDFLAGS
# come from the environment.
set -euo pipefail

pc_dir=$1
out_dir=$2
version=$3
src=$(cd "$(dirname "$0")/.." && pwd)/app.cpp

export PKG_CONFIG_LIBDIR=$pc_dir
unset PKG_CONFIG_PATH

actual=$(pkg-config --modversion quorin-time)
if [ "$actual" != "$version" ]; then
  echo "quorin-time.pc says version $actual, expected $version"
  exit 1
fi

mkdir -p "$out_dir"
# shellcheck disable=SC2046,SC2086 # the flags are lists of words
"${CXX:-c++}" ${CXXFLAGS:-} -std=c++17 "$src" $(pkg-config --cflags --libs quorin-time) \
  ${LDFLAGS:-} -o "$out_dir/app"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir quorin-time) "$out_dir/app"
