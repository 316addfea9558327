#!/usr/bin/env bash
# clang++ with libc++, GTest and GMock built from source against libc++; the
# whole suite, the clients of the installed package included.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 clang libc++-14-dev libc++abi-14-dev googletest
fi

source .ci/lib/suite.sh
# The public headers are checked alone against libc++ too.
run_suite libcxx package-source "$dsched_seeds" -DQUORIN_TIME_CHECK_HEADERS=ON
