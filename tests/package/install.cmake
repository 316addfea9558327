# Installs a build of quorin_time into a fresh prefix and checks the layout:
# every public header under <includedir>/quorin, the library with its version
# links, the CMake package and the pkg-config files. With a relative libdir, it
# also installs the runtime component alone into <prefix>-runtime and checks
# that it holds the shared object and its soname link only.
#
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DPREFIX= -DCONFIG= -DLIBDIR= -DINCLUDEDIR=
#         -DLIBRARY_TYPE=SHARED|STATIC -DVERSION= -P install.cmake
cmake_minimum_required(VERSION 3.25)

# Runs a command; prints its output only when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
endfunction()

function(install_into prefix)
  file(REMOVE_RECURSE "${prefix}")
  set(config)
  if(CONFIG)
    set(config --config "${CONFIG}")
  endif()
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config} ${ARGN})
endfunction()

function(require_files)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
endfunction()

function(require_link link target)
  if(NOT IS_SYMLINK "${link}")
    message(FATAL_ERROR "not a symbolic link: ${link}")
  endif()
  file(READ_SYMLINK "${link}" points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} points to ${points_to}, expected ${target}")
  endif()
endfunction()

# A relative directory lies under the prefix, an absolute one where it says.
function(installed_dir dir prefix out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

install_into("${PREFIX}")
installed_dir("${LIBDIR}" "${PREFIX}" libdir)
installed_dir("${INCLUDEDIR}" "${PREFIX}" includedir)

file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}/include" "${SOURCE_DIR}/include/*.h")
list(TRANSFORM headers PREPEND "${includedir}/quorin/")
require_files(${headers} "${includedir}/quorin/time/Clock.h" "${includedir}/quorin/core/TimerSimple.h")

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
# The core and the timer service go to the runtime package; the test doubles
# are for building against only.
set(runtime_libraries quorin_time quorin_time_service)
set(runtime_files)
foreach(library IN LISTS runtime_libraries ITEMS quorin_time_testing)
  if(LIBRARY_TYPE STREQUAL "SHARED")
    if(library IN_LIST runtime_libraries)
      list(APPEND runtime_files "lib${library}.so.${VERSION}" "lib${library}.so.${major}")
    endif()
    require_files("${libdir}/lib${library}.so.${VERSION}")
    require_link("${libdir}/lib${library}.so.${major}" "lib${library}.so.${VERSION}")
    require_link("${libdir}/lib${library}.so" "lib${library}.so.${major}")
  else()
    require_files("${libdir}/lib${library}.a")
  endif()
endforeach()

require_files("${libdir}/cmake/QuorinTime/QuorinTimeConfig.cmake"
              "${libdir}/cmake/QuorinTime/QuorinTimeConfigVersion.cmake"
              "${libdir}/cmake/QuorinTime/QuorinTimeTargets.cmake")

# A pkg-config module per library; the companions' require the same core.
# pc_lines is left holding quorin-time.pc's lines.
foreach(module IN ITEMS quorin-time-service quorin-time-testing quorin-time)
  require_files("${libdir}/pkgconfig/${module}.pc")
  file(STRINGS "${libdir}/pkgconfig/${module}.pc" pc_lines)
  set(lines "prefix=${PREFIX}" "Name: ${module}" "Version: ${VERSION}")
  if(NOT module STREQUAL "quorin-time")
    list(APPEND lines "Requires: quorin-time = ${VERSION}")
  endif()
  foreach(line IN LISTS lines)
    if(NOT line IN_LIST pc_lines)
      message(FATAL_ERROR "${module}.pc lacks the line '${line}'")
    endif()
  endforeach()
endforeach()

if(NOT IS_ABSOLUTE "${LIBDIR}")
  install_into("${PREFIX}-runtime" --component runtime)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}-runtime/${LIBDIR}"
       "${PREFIX}-runtime/*")
  list(SORT installed)
  list(SORT runtime_files)
  if(NOT "${installed}" STREQUAL "${runtime_files}")
    message(FATAL_ERROR "the runtime component holds '${installed}', expected '${runtime_files}'")
  endif()
endif()
