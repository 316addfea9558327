#!/usr/bin/env bash
# ABI gate: every shared library of the project (abi/libraries.sh: the core
# and both companions), built by g++ with debug information, against the
# checked-in abidw baseline of its SONAME. Added symbols pass; anything removed
# or changed fails. After a deliberate, versioned change, regenerate the
# baselines with abi/update-baseline.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
source abi/libraries.sh

if ! command -v abidiff >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends abigail-tools
fi

cmake --preset abi
cmake --build --preset abi --parallel "$(nproc)"

status=0
for lib in "${abi_libraries[@]}"; do
  soname=$(abi_soname "$abi_build/$lib")
  baseline=abi/$soname.abi
  echo "== $soname"
  if [ ! -e "$baseline" ]; then
    echo "no ABI baseline $baseline for SONAME $soname: run abi/update-baseline.sh"
    status=1
    continue
  fi
  bash abi/check-abi.sh "$(dirname "$abi_build/$lib")/$soname" "$baseline" || status=1
done
exit $status
