# GoogleTest and GMock for the tests.
#
# Natively, the installed packages (find_package). A cross build, or one with
# another C++ standard library than the installed GTest was built against
# (libc++), builds them here from source instead: from
# QUORIN_TIME_GTEST_SOURCE_DIR, by default the sources Debian's googletest
# package installs. Nothing is downloaded. Either way the targets are
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
if(CMAKE_CROSSCOMPILING)
  set(default_source_dir /usr/src/googletest)
else()
  set(default_source_dir "")
endif()
set(QUORIN_TIME_GTEST_SOURCE_DIR "${default_source_dir}" CACHE PATH
    "GoogleTest sources to build the tests' GTest and GMock from (empty: find the installed ones)")

# A function, so that the settings for GoogleTest stay out of the project's scope.
function(quorin_time_build_gtest source_dir)
  if(NOT EXISTS "${source_dir}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${source_dir} (Debian: apt-get install googletest)")
  endif()
  message(STATUS "Building GTest and GMock from ${source_dir}")
  # Static libraries, linked into the tests only; nothing of them is installed.
  set(BUILD_SHARED_LIBS OFF)
  set(BUILD_GMOCK ON)
  set(INSTALL_GTEST OFF)
  add_subdirectory("${source_dir}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endfunction()

if(QUORIN_TIME_GTEST_SOURCE_DIR)
  quorin_time_build_gtest("${QUORIN_TIME_GTEST_SOURCE_DIR}")
else()
  find_package(GTest REQUIRED)
endif()
