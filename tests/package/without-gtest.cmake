# Configures quorin_time where find_package cannot find GoogleTest: by
# default the configure succeeds, with the tests off and one status line that
# says so; -DQUORIN_TIME_BUILD_TESTS=OFF is quiet about it; asking for the
# tests with -DQUORIN_TIME_BUILD_TESTS=ON stops the configure with the
# packages to install. (Package.AbsoluteDirs builds and installs without it.)
#
#   cmake -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DMAKE_PROGRAM= -DCXX_COMPILER=
#         -P without-gtest.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")

set(tests_off_line "-- Tests off: GoogleTest not found (Debian: apt-get install libgtest-dev libgmock-dev")

# configure(<name> <expect: succeeds|fails> [cmake options...]): sets
# `output` to what the configure printed, and `tests_off_lines` to how many
# of its lines say the tests are off.
macro(configure name expect)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
      "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUORIN_TIME_GTEST_SOURCE_DIR= ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "succeeds" AND NOT status EQUAL 0)
    message(FATAL_ERROR "the configure (${name}) failed without GoogleTest:\n${output}")
  elseif(expect STREQUAL "fails" AND status EQUAL 0)
    message(FATAL_ERROR "the configure (${name}) succeeded without GoogleTest:\n${output}")
  endif()
  string(REPLACE "\n" ";" lines "${output}")
  set(tests_off_lines 0)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "${tests_off_line}" at)
    if(at EQUAL 0)
      math(EXPR tests_off_lines "${tests_off_lines} + 1")
    endif()
  endforeach()
endmacro()

configure(default succeeds)
if(NOT tests_off_lines EQUAL 1)
  message(FATAL_ERROR "expected one line '${tests_off_line}...', got ${tests_off_lines}:\n${output}")
endif()
if(EXISTS "${WORK_DIR}/default/tests")
  message(FATAL_ERROR "the tests were configured without GoogleTest")
endif()

configure(off succeeds -DQUORIN_TIME_BUILD_TESTS=OFF)
if(NOT tests_off_lines EQUAL 0)
  message(FATAL_ERROR "-DQUORIN_TIME_BUILD_TESTS=OFF still says the tests are off:\n${output}")
endif()

configure(on fails -DQUORIN_TIME_BUILD_TESTS=ON)
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
string(FIND "${flat}" "apt-get install libgtest-dev libgmock-dev" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the error does not name the packages to install:\n${output}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
