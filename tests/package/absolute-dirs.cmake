# Builds quorin_time with an absolute libdir and includedir outside its
# prefix, and where find_package cannot find GoogleTest, installs it, checks
# the layout and the pkg-config paths, and builds and runs the find_package
# and pkg-config clients against it. Without GoogleTest everything is
# installed but the GMock mocks' target.
#
#   cmake -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DMAKE_PROGRAM= -DCONFIG=
#         -DVERSION= -DCXX_COMPILER= -DCXX_FLAGS= -DEXE_LINKER_FLAGS=
#         -DSHARED_LINKER_FLAGS= -P absolute-dirs.cmake
cmake_minimum_required(VERSION 3.25)

# CMake refuses to export an absolute include directory inside the source
# tree, where the presets' build directories lie: install under the temporary
# directory instead, in a place named after this build.
set(temp "$ENV{TMPDIR}")
if(NOT temp)
  set(temp /tmp)
endif()
string(MD5 tag "${WORK_DIR}")
string(SUBSTRING "${tag}" 0 12 tag)
set(install_root "${temp}/quorin-time-absolute-dirs-${tag}")

set(BUILD_DIR "${WORK_DIR}/build")
set(PREFIX "${install_root}/prefix")
set(LIBDIR "${install_root}/elsewhere/lib64")
set(INCLUDEDIR "${install_root}/headers")
set(LIBRARY_TYPE SHARED)
file(REMOVE_RECURSE "${WORK_DIR}" "${install_root}")

set(options
  "-DCMAKE_BUILD_TYPE=${CONFIG}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  "-DCMAKE_SHARED_LINKER_FLAGS=${SHARED_LINKER_FLAGS}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" ${options}
    -DQUORIN_TIME_BUILD_TESTS=OFF -DQUORIN_TIME_BUILD_EXAMPLES=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    "-DCMAKE_INSTALL_PREFIX=${PREFIX}"
    "-DCMAKE_INSTALL_LIBDIR=${LIBDIR}"
    "-DCMAKE_INSTALL_INCLUDEDIR=${INCLUDEDIR}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --config "${CONFIG}"
  COMMAND_ERROR_IS_FATAL ANY)

# Installs and checks the layout, with the variables set above.
include("${CMAKE_CURRENT_LIST_DIR}/install.cmake")

if(EXISTS "${LIBDIR}/cmake/QuorinTime/QuorinTimeTestingMocksTargets.cmake")
  message(FATAL_ERROR "the GMock mocks' target was installed without GoogleTest")
endif()

foreach(line IN ITEMS "libdir=${LIBDIR}" "includedir=${INCLUDEDIR}")
  if(NOT line IN_LIST pc_lines)
    message(FATAL_ERROR "quorin-time.pc lacks the line '${line}'")
  endif()
endforeach()

foreach(module IN ITEMS quorin-time quorin-time-service)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "CXX=${CXX_COMPILER}" "CXXFLAGS=${CXX_FLAGS}"
      "LDFLAGS=${EXE_LINKER_FLAGS}"
      bash "${CMAKE_CURRENT_LIST_DIR}/pkg-config/build-and-run.sh"
      "${LIBDIR}/pkgconfig" "${WORK_DIR}/pkg-config/${module}" "${VERSION}" ${module}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_CURRENT_LIST_DIR}/run-client.cmake" --
    "${CMAKE_CURRENT_LIST_DIR}/find_package" "${WORK_DIR}/find_package"
    "${GENERATOR}" "${MAKE_PROGRAM}" "${CONFIG}" ${options}
    "-DQuorinTime_DIR=${LIBDIR}/cmake/QuorinTime"
    "-DEXPECTED_CONFIG_DIR=${LIBDIR}/cmake/QuorinTime"
  COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE_RECURSE "${install_root}")
