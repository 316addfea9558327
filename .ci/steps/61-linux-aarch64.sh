#!/usr/bin/env bash
# Linux ARM64, cross-compiled, the whole suite under qemu-aarch64 (user mode).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 g++-aarch64-linux-gnu qemu-user googletest
fi

source .ci/lib/suite.sh
run_suite linux-aarch64
