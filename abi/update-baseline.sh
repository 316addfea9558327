#!/usr/bin/env bash
# Regenerates the ABI baselines of all shared libraries of the project
# (abi/libraries.sh lists them: libquorin_time and its two companions) from a
# fresh build of the `abi` preset (g++, RelWithDebInfo, source paths made
# relative), with plain abidw and no suppression.
#
#   abi/update-baseline.sh [--force]
#
# Run it from anywhere, after any deliberate change of an exported API, the
# companions' included, and commit the abi/*.abi files together with the
# change. Added symbols are compatible. An incompatible change needs a new
# major version (the SONAME, from the project's VERSION), which gives new
# baseline files; overwriting the baseline of an unchanged SONAME with an
# incompatible change is refused, for every library before any file is
# written, unless --force is given.
set -euo pipefail
cd "$(dirname "$0")/.."
source abi/libraries.sh

force=${1:-}
if [ -n "$force" ] && [ "$force" != "--force" ]; then
  echo "usage: abi/update-baseline.sh [--force]"
  exit 2
fi

cmake --preset abi
cmake --build --preset abi --parallel "$(nproc)"

objects=()
baselines=()
refused=0
for lib in "${abi_libraries[@]}"; do
  soname=$(abi_soname "$abi_build/$lib")
  object=$(dirname "$abi_build/$lib")/$soname
  baseline=abi/$soname.abi
  objects+=("$object")
  baselines+=("$baseline")
  if [ -e "$baseline" ] && [ "$force" != "--force" ]; then
    status=0
    abidiff --no-default-suppression --fail-no-debug-info "$baseline" "$object" \
      >/dev/null || status=$?
    if (( status & 8 )); then
      echo "incompatible ABI change under the unchanged SONAME $soname"
      refused=1
    fi
  fi
done
if (( refused )); then
  echo "raise the major version, or pass --force if that is really meant; nothing written"
  exit 1
fi

for i in "${!objects[@]}"; do
  abidw --no-corpus-path --no-comp-dir-path --out-file "${baselines[$i]}" "${objects[$i]}"
  echo "wrote ${baselines[$i]}"
done
