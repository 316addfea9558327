#!/usr/bin/env bash
# The static library (BUILD_SHARED_LIBS=OFF) from the same headers passes the
# whole test suite, the package clients included.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --workflow --preset static
