# Configures, builds and runs (as `app`) a client project in a fresh build
# directory, so that no cache of an earlier run hides a change. A client that
# writes built-libraries-<config>.cmake (see CheckSubproject.cmake) has the
# files it lists checked: those in `built` must exist, those in `not_built`
# must not; and its install must not miss what it did not build.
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

set(expectations "${build}/built-libraries-${config}.cmake")
if(EXISTS "${expectations}")
  include("${expectations}")
  foreach(file IN LISTS built)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "the client's build did not make ${file}")
    endif()
  endforeach()
  foreach(file IN LISTS not_built)
    if(EXISTS "${file}")
      message(FATAL_ERROR "the client's build made ${file}, which it does not link")
    endif()
  endforeach()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${build}" --config "${config}"
      --prefix "${build}/installed"
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
endif()
