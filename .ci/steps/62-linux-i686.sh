#!/usr/bin/env bash
# Linux 32-bit x86, cross-compiled with Debian's i686 cross compiler, the
# whole suite run natively.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 g++-i686-linux-gnu googletest
fi

source .ci/lib/suite.sh
run_suite linux-i686
