#!/usr/bin/env bash
# Builds the Debian packages, installs both with dpkg, builds and runs the
# find_package and pkg-config clients against /usr, and purges the packages
# again, also when a check fails. Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

runtime=libquorin-time1
dev=libquorin-time-dev
build=build/package
work=$(mktemp -d)

cleanup() {
  dpkg --purge "$dev" "$runtime" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

rm -f "$build"/*.deb
cmake --workflow --preset package

version=$(dpkg-deb -f "$build/${runtime}"_*.deb Version)
echo "-- built version $version:" "$build"/*.deb

# The runtime package holds the shared library; the dev package depends on it.
# (grep reads the whole listing: with -q it could stop dpkg-deb by a broken pipe.)
dpkg-deb -c "$build/${runtime}"_*.deb | grep '/libquorin_time\.so\.1\.0\.0$' >/dev/null
if dpkg-deb -c "$build/${runtime}"_*.deb | grep -E '\.h$|/libquorin_time\.so$|\.pc$|cmake'; then
  echo "the runtime package holds development files"
  exit 1
fi
dpkg-deb -f "$build/${dev}"_*.deb Depends | grep -q "^$runtime (= $version)"

dpkg -i "$build/${runtime}"_*.deb "$build/${dev}"_*.deb

# Against /usr: no prefix path; the package must be found where dpkg put it.
libdir=$(dirname "$(dpkg -L "$runtime" | grep '/libquorin_time\.so\.1$')")
cmake -P tests/package/run-client.cmake -- tests/package/find_package "$work/find_package" \
  Ninja "$(command -v ninja)" Release "-DEXPECTED_CONFIG_DIR=$libdir/cmake/QuorinTime"
for module in quorin-time quorin-time-service quorin-time-testing; do
  bash tests/package/pkg-config/build-and-run.sh "$libdir/pkgconfig" "$work/pkg-config/$module" \
    "$version" "$module"
done

dpkg --purge "$dev" "$runtime"
if dpkg-query -W "$dev" "$runtime" >/dev/null 2>&1 || [ -e "$libdir/libquorin_time.so.1" ]; then
  echo "the packages were not removed cleanly"
  exit 1
fi
echo "-- packages installed, used and removed"
