# GoogleTest and GMock for the tests.
#
# Natively, the installed packages (find_package). A cross build, or one with
# another C++ standard library than the installed GTest was built against
# (libc++), builds them here from source instead: from
# QUORIN_TIME_GTEST_SOURCE_DIR, by default the sources Debian's googletest
# package installs. Nothing is downloaded. Either way the targets are
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main (GMock
# is optional: without it the tests of the mocks are skipped).
#
# Included when QUORIN_TIME_BUILD_TESTS is ON or AUTO; leaves it ON or OFF in
# the including scope. Without GoogleTest, ON stops the configure with the
# package to install, and AUTO turns the tests off with one status line: the
# libraries, their install and the examples need no GoogleTest.
if(CMAKE_CROSSCOMPILING)
  set(default_source_dir /usr/src/googletest)
else()
  set(default_source_dir "")
endif()
set(QUORIN_TIME_GTEST_SOURCE_DIR "${default_source_dir}" CACHE PATH
    "GoogleTest sources to build the tests' GTest and GMock from (empty: find the installed ones)")

string(TOUPPER "${QUORIN_TIME_BUILD_TESTS}" quorin_time_tests_wanted)

# A function, so that the settings for GoogleTest stay out of the project's scope.
function(quorin_time_build_gtest source_dir)
  message(STATUS "Building GTest and GMock from ${source_dir}")
  # Static libraries, linked into the tests only; nothing of them is installed.
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_GMOCK ON)
  set(INSTALL_GTEST OFF)
  add_subdirectory("${source_dir}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endfunction()

if(QUORIN_TIME_GTEST_SOURCE_DIR)
  if(EXISTS "${QUORIN_TIME_GTEST_SOURCE_DIR}/CMakeLists.txt")
    quorin_time_build_gtest("${QUORIN_TIME_GTEST_SOURCE_DIR}")
  endif()
  set(quorin_time_gtest_missing "no GoogleTest sources in ${QUORIN_TIME_GTEST_SOURCE_DIR}")
  set(quorin_time_gtest_packages googletest)
else()
  # Not REQUIRED: a missing GoogleTest is reported below, with what to install.
  find_package(GTest QUIET)
  set(quorin_time_gtest_missing "GoogleTest not found")
  set(quorin_time_gtest_packages "libgtest-dev libgmock-dev")
endif()

if(TARGET GTest::gtest)
  set(QUORIN_TIME_BUILD_TESTS ON)
elseif(quorin_time_tests_wanted STREQUAL "AUTO")
  message(STATUS "Tests off: ${quorin_time_gtest_missing} (Debian: apt-get install "
                 "${quorin_time_gtest_packages}; -DQUORIN_TIME_BUILD_TESTS=OFF says so quietly)")
  set(QUORIN_TIME_BUILD_TESTS OFF)
else()
  message(FATAL_ERROR "QUORIN_TIME_BUILD_TESTS is ${QUORIN_TIME_BUILD_TESTS}, but "
                      "${quorin_time_gtest_missing}. Install it (Debian: apt-get install "
                      "${quorin_time_gtest_packages}) or configure with "
                      "-DQUORIN_TIME_BUILD_TESTS=OFF.")
endif()
unset(quorin_time_tests_wanted)
unset(quorin_time_gtest_missing)
unset(quorin_time_gtest_packages)
