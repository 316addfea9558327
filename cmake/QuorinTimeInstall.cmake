# Install rules shared by every library of the project: the public headers,
# the CMake package QuorinTime, the pkg-config files (quorin-time.pc and one
# per companion installed) and, in a top-level build, the Debian packages
# made by `cpack -G DEB`. Libraries add themselves with
# quorin_time_install_library().
#
# Components: runtime (shared objects: package libquorin-time1) and dev
# (headers, .so links, static archives, CMake and pkg-config files: package
# libquorin-time-dev).

include(CMakePackageConfigHelpers)

set(QUORIN_TIME_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QuorinTime")

# The whole include/ tree, under <includedir>/quorin.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quorin"
  COMPONENT dev
  FILES_MATCHING PATTERN "*.h")

install(EXPORT QuorinTimeTargets
  NAMESPACE Quorin::
  DESTINATION "${QUORIN_TIME_CMAKE_DIR}"
  COMPONENT dev)

# Quorin::TimeTestingMocks, where GMock was found for this build, in an
# export set of its own: QuorinTimeConfig.cmake loads it only where GMock is
# found, so that a client without GMock still configures. Like the companion
# libraries, only where they are built by default; not where GMock is built
# here from source (cross builds, libc++), since that GMock is not installed.
if(TARGET quorin_time_testing_mocks AND QUORIN_TIME_BUILD_COMPANIONS
   AND NOT QUORIN_TIME_GTEST_SOURCE_DIR)
  install(TARGETS quorin_time_testing_mocks EXPORT QuorinTimeTestingMocksTargets)
  install(EXPORT QuorinTimeTestingMocksTargets
    NAMESPACE Quorin::
    DESTINATION "${QUORIN_TIME_CMAKE_DIR}"
    COMPONENT dev)
endif()

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/QuorinTimeConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/QuorinTimeConfig.cmake"
  INSTALL_DESTINATION "${QUORIN_TIME_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/QuorinTimeConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/QuorinTimeConfig.cmake"
    "${PROJECT_BINARY_DIR}/QuorinTimeConfigVersion.cmake"
  DESTINATION "${QUORIN_TIME_CMAKE_DIR}"
  COMPONENT dev)

# A pkg-config file for each library installed (quorin_time_install_library
# lists them), written at install time for the prefix installed to:
# quorin_time_service -> quorin-time-service.pc from cmake/quorin-time-service.pc.in.
get_property(QUORIN_TIME_PC_MODULES GLOBAL PROPERTY QUORIN_TIME_INSTALLED_LIBRARIES)
list(TRANSFORM QUORIN_TIME_PC_MODULES REPLACE "_" "-")
if(QUORIN_TIME_LIBRARY_TYPE STREQUAL "STATIC")
  set(QUORIN_TIME_PC_STATIC ON)
else()
  set(QUORIN_TIME_PC_STATIC OFF)
endif()
install(CODE "
  set(QUORIN_TIME_PC_MODULES [==[${QUORIN_TIME_PC_MODULES}]==])
  set(QUORIN_TIME_PC_TEMPLATE_DIR [==[${PROJECT_SOURCE_DIR}/cmake]==])
  set(QUORIN_TIME_PC_OUTPUT_DIR [==[${PROJECT_BINARY_DIR}]==])
  set(QUORIN_TIME_PC_STATIC ${QUORIN_TIME_PC_STATIC})
  set(QUORIN_TIME_LIBDIR [==[${CMAKE_INSTALL_LIBDIR}]==])
  set(QUORIN_TIME_INCLUDEDIR [==[${CMAKE_INSTALL_INCLUDEDIR}]==])
  set(QUORIN_TIME_PC_VERSION [==[${PROJECT_VERSION}]==])
  set(QUORIN_TIME_PC_DESCRIPTION [==[${PROJECT_DESCRIPTION}]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/QuorinTimeWritePc.cmake]==])
" COMPONENT dev)

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# --- Debian packages --------------------------------------------------------

set(CPACK_PACKAGE_NAME quorin-time)
set(CPACK_PACKAGE_VENDOR "Quorin")
set(CPACK_PACKAGE_CONTACT "Quorin Time developers <quorin-time@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++17 time abstractions: clocks, chronometer, timers, factories")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Packages install under /usr (CPACK_PACKAGING_INSTALL_PREFIX). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch libdir (the package preset does).
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Companion libraries link libquorin_time.so.1 from the build tree; its package
# dependency is declared explicitly (the dev package depends on the runtime one).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libquorin-time${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Debian takes the summary line from CPACK_PACKAGE_DESCRIPTION_SUMMARY for both.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "The shared library: clocks, a chronometer, a scoped elapsed-time accumulator, timer interfaces and factories.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorin-time-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Development files: the headers, the CMake package QuorinTime (targets Quorin::Time, Quorin::TimeService, Quorin::TimeTesting) and the pkg-config modules quorin-time, quorin-time-service and quorin-time-testing.")

include(CPack)
