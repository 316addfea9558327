#!/usr/bin/env bash
# Builds the timer service benchmark against standalone Asio and runs it once.
# Timing is machine-dependent: the figures are printed, not checked.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ] && [ ! -e /usr/include/asio.hpp ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libasio-dev
fi

build=build/service-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORIN_TIME_BUILD_TESTS=OFF -DQUORIN_TIME_BUILD_EXAMPLES=OFF \
  -DQUORIN_TIME_BUILD_BENCHMARKS=ON -DQUORIN_TIME_WERROR="${CI:-OFF}"
cmake --build "$build" --target quorin_time_service_bench
"$build/bench/service/quorin_time_service_bench" 3
