#!/usr/bin/env bash
# ABI gate: the library built by g++ with debug information against the
# checked-in abidw baseline of its SONAME. Added symbols pass; anything
# removed or changed fails. After a deliberate, versioned change, regenerate
# the baseline with abi/update-baseline.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v abidiff >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends abigail-tools
fi

cmake --preset abi
cmake --build --preset abi --parallel "$(nproc)"

lib=build/abi/libquorin_time.so
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
baseline=abi/$soname.abi
if [ ! -e "$baseline" ]; then
  echo "no ABI baseline $baseline for SONAME $soname: run abi/update-baseline.sh"
  exit 1
fi
bash abi/check-abi.sh "build/abi/$soname" "$baseline"
