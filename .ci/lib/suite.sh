# Sourced by the steps that run the suite again in one more configuration,
# beside the README's test workflow (Debug, g++, shared libraries), which runs
# all of it. What that run has checked already and no other configuration
# changes is left out here, so that the whole CI stays short on two cores:
#   - the header checks (each public header compiled alone): kept where the
#     compiler, standard library or platform differs (libc++, MinGW DLLs);
#   - the package tests that build the library again from the source tree
#     (label package-source): the same CMake run, only slower;
#   - most deterministic-schedule seeds, where the build's default is the
#     full count (native, unsanitized: dsched_seeds below): 23-dsched.sh
#     runs the scenarios for far longer on an optimised build.
#
#   run_suite PRESET [CTEST_LABEL_EXCLUDE [CMAKE_OPTIONS...]]
# configures PRESET with the options above and CMAKE_OPTIONS, builds it and
# runs its test preset without the tests whose labels match the regular
# expression CTEST_LABEL_EXCLUDE (default: package-source).

suite_configure_options=(-DQUORIN_TIME_CHECK_HEADERS=OFF)
# Further options of the test runs (a step under an emulator may add some).
suite_ctest_options=()
dsched_seeds=-DQUORIN_TIME_DSCHED_SEEDS=200

run_suite() {
  local preset=$1
  local exclude=${2:-package-source}
  shift $(($# < 2 ? $# : 2))
  cmake --preset "$preset" "${suite_configure_options[@]}" "$@"
  cmake --build --preset "$preset" --parallel "$(nproc)"
  ctest --preset "$preset" --parallel "$(nproc)" --label-exclude "$exclude" "${suite_ctest_options[@]}"
}
