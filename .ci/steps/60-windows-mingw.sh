#!/usr/bin/env bash
# Windows x86-64 with MinGW-w64 (posix threads): the DLL build and the static
# build, each with the whole suite under Wine. Wine gets a prefix of its own
# in the build tree, created once before the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 \
    g++-mingw-w64-x86-64-posix wine wine64 googletest
fi

export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
wineboot --init
# wineboot leaves its own server behind, which exits a few seconds after the
# prefix is written; wait for it, so that the persistent one below can start.
wineserver -w
# One wineserver for the whole step: one that exits when idle between two
# test processes can reset the next one's connection ("recvmsg: Connection
# reset by peer"), which fails a test that did nothing wrong.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k || true' EXIT
# The server's own processes (services.exe and the like) start with the first
# program and live as long as the server. Started here, they hold /dev/null;
# started by a test, they would hold its output pipe open, and a test runner
# reading that pipe to its end would wait until it times out.
wineboot </dev/null >/dev/null 2>&1

source .ci/lib/suite.sh
# Now and then Wine fails to start a test's process: the test fails at once
# with no output at all, not even GoogleTest's first line. Such a test runs
# once more; one that fails twice fails the step.
suite_ctest_options=(--repeat until-pass:2)
# The DLL build checks the public headers alone too (the export macros).
cmake --preset windows-mingw
cmake --build --preset windows-mingw --parallel "$(nproc)"
ctest --preset windows-mingw --parallel "$(nproc)" "${suite_ctest_options[@]}"
run_suite windows-mingw-static
