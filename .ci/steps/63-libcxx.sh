#!/usr/bin/env bash
# clang++ with libc++, GTest and GMock built from source against libc++; the
# whole suite, the package clients included.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 clang libc++-14-dev libc++abi-14-dev googletest
fi

cmake --workflow --preset libcxx
