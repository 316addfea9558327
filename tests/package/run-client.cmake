# Configures, builds and runs (as `app`) a client project in a fresh build
# directory, so that no cache of an earlier run hides a change.
#
#   cmake -P run-client.cmake -- <client dir> <build dir> <generator> <make program>
#                        <config> [cmake options...]
cmake_minimum_required(VERSION 3.25)

set(first 4)  # CMAKE_ARGV0..3 are cmake, -P, this script and --
foreach(name IN ITEMS source build generator make_program config)
  set(${name} "${CMAKE_ARGV${first}}")
  math(EXPR first "${first} + 1")
endforeach()
set(options)
foreach(index RANGE ${first} ${CMAKE_ARGC})
  if(index LESS CMAKE_ARGC)
    list(APPEND options "${CMAKE_ARGV${index}}")
  endif()
endforeach()

file(REMOVE_RECURSE "${build}")
execute_process(
  COMMAND "${CMAKE_CTEST_COMMAND}"
    --build-and-test "${source}" "${build}"
    --build-generator "${generator}"
    --build-makeprogram "${make_program}"
    --build-config "${config}"
    --build-options ${options}
    --test-command app
  COMMAND_ERROR_IS_FATAL ANY)
