#!/usr/bin/env bash
# The whole suite built with clang++ (warnings are errors under CI), with
# static libraries: the one static build of Linux (the test workflow builds
# shared ones with g++).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/suite.sh

run_suite clang-static package-source "$dsched_seeds"
