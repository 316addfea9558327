#!/usr/bin/env bash
# Regenerates the ABI baseline abi/<soname>.abi from a fresh build of the
# `abi` preset (g++, RelWithDebInfo, source paths made relative).
#
#   abi/update-baseline.sh [--force]
#
# Run it when the ABI changes on purpose. An incompatible change needs a new
# major version (the SONAME, from the project's VERSION), which gives a new
# baseline file; overwriting the baseline of an unchanged SONAME with an
# incompatible change is refused unless --force is given. Commit the result
# together with the change.
set -euo pipefail
cd "$(dirname "$0")/.."

force=${1:-}
build=build/abi

cmake --preset abi
cmake --build --preset abi --parallel "$(nproc)"

soname=$(readelf -d "$build/libquorin_time.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
baseline=abi/$soname.abi

if [ -e "$baseline" ] && [ "$force" != "--force" ]; then
  status=0
  abidiff --no-default-suppression --fail-no-debug-info "$baseline" "$build/$soname" \
    >/dev/null || status=$?
  if (( status & 8 )); then
    echo "incompatible ABI change under the unchanged SONAME $soname:"
    echo "raise the major version, or pass --force if that is really meant"
    exit 1
  fi
fi

abidw --no-corpus-path --no-comp-dir-path --out-file "$baseline" "$build/$soname"
echo "wrote $baseline"
