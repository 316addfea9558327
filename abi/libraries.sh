# shellcheck shell=bash disable=SC2034  # the variables are used by the scripts that source this file
# The shared libraries under the ABI gate, sourced by abi/update-baseline.sh
# and .ci/steps/21-abi.sh (run from the source tree's root). Each library is a
# path in the build tree of the `abi` preset; its baseline is
# abi/<SONAME>.abi, so a new major version starts a new baseline file.

abi_build=build/abi
abi_libraries=(
  libquorin_time.so
  src/service/libquorin_time_service.so
  src/testing/libquorin_time_testing.so
)

# abi_soname LIBRARY: the SONAME recorded in LIBRARY.
abi_soname() {
  readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p'
}
