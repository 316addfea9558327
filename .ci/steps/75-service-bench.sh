#!/usr/bin/env bash
# Builds the timer service benchmarks against Asio, libevent and libuv and
# runs each once, briefly: the 10,000-timer comparison with Asio, one short
# round of the churn and fire loads at N = 10,000, two seconds of the
# overload benchmark, and a round of the loopback server of each side with
# 500 connections for 1.5 s. Timing is machine-dependent: the figures are printed,
# not checked (the overload run fails only if a probe completed early or not
# exactly once, the server's if a timeout fired early or was missed). The
# full runs (docs/performance.md) are made by hand.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" = 0 ]; then
  missing=()
  [ -e /usr/include/asio.hpp ] || missing+=(libasio-dev)
  [ -e /usr/include/event2/event.h ] || missing+=(libevent-dev)
  [ -e /usr/include/uv.h ] || missing+=(libuv1-dev)
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

cmake --preset service-bench -DQUORIN_TIME_WERROR="${CI:-OFF}"
cmake --build --preset service-bench
bin=build/service-bench/bench/service
for binary in quorin_time_service_bench quorin_time_service_scale_bench \
  quorin_time_service_overload_bench quorin_time_loop_server_bench; do
  if [ ! -x "$bin/$binary" ]; then
    echo "$binary was not built (its peers are not installed)" >&2
    exit 1
  fi
done
# Bounded: a run that hangs (a peer's loop that never returns) fails here in
# minutes rather than using up the whole CI time.
timeout 600 "$bin/quorin_time_service_bench" 3
timeout 600 python3 bench/service/report.py --smoke "$bin/quorin_time_service_scale_bench"
timeout 300 "$bin/quorin_time_service_overload_bench" --seconds 2
timeout 120 "$bin/quorin_time_loop_server_bench" --connections 500 --seconds 1.5 --rounds 1 --check
