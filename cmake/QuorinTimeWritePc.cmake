# Install-time script: writes the pkg-config files of the installed libraries
# for the prefix being installed to (the one of `cmake --install --prefix`,
# or CPack's), and installs them into <libdir>/pkgconfig. A relative libdir
# or includedir is written relative to ${prefix}; an absolute one is written
# as it is.
#
# Set by the caller: QUORIN_TIME_PC_MODULES (e.g. quorin-time;quorin-time-service,
# each written from <QUORIN_TIME_PC_TEMPLATE_DIR>/<module>.pc.in into
# QUORIN_TIME_PC_OUTPUT_DIR), QUORIN_TIME_PC_STATIC (true for static
# libraries: each module's Cflags then define <MODULE>_STATIC, as the CMake
# targets do), QUORIN_TIME_LIBDIR, QUORIN_TIME_INCLUDEDIR,
# QUORIN_TIME_PC_VERSION, QUORIN_TIME_PC_DESCRIPTION.

set(QUORIN_TIME_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")

if(IS_ABSOLUTE "${QUORIN_TIME_LIBDIR}")
  set(QUORIN_TIME_PC_LIBDIR "${QUORIN_TIME_LIBDIR}")
  set(_quorin_time_pc_dir "${QUORIN_TIME_LIBDIR}/pkgconfig")
else()
  set(QUORIN_TIME_PC_LIBDIR "\${exec_prefix}/${QUORIN_TIME_LIBDIR}")
  set(_quorin_time_pc_dir "${CMAKE_INSTALL_PREFIX}/${QUORIN_TIME_LIBDIR}/pkgconfig")
endif()

if(IS_ABSOLUTE "${QUORIN_TIME_INCLUDEDIR}")
  set(QUORIN_TIME_PC_INCLUDEDIR "${QUORIN_TIME_INCLUDEDIR}")
else()
  set(QUORIN_TIME_PC_INCLUDEDIR "\${prefix}/${QUORIN_TIME_INCLUDEDIR}")
endif()

foreach(_quorin_time_pc_module IN LISTS QUORIN_TIME_PC_MODULES)
  set(QUORIN_TIME_PC_CFLAGS "")
  if(QUORIN_TIME_PC_STATIC)
    string(TOUPPER "${_quorin_time_pc_module}" _quorin_time_pc_define)
    string(REPLACE "-" "_" _quorin_time_pc_define "${_quorin_time_pc_define}")
    set(QUORIN_TIME_PC_CFLAGS " -D${_quorin_time_pc_define}_STATIC")
  endif()
  set(_quorin_time_pc_output "${QUORIN_TIME_PC_OUTPUT_DIR}/${_quorin_time_pc_module}.pc")
  configure_file("${QUORIN_TIME_PC_TEMPLATE_DIR}/${_quorin_time_pc_module}.pc.in"
                 "${_quorin_time_pc_output}" @ONLY)
  # file(INSTALL) honours DESTDIR and records the file in the install manifest.
  file(INSTALL DESTINATION "${_quorin_time_pc_dir}" TYPE FILE FILES "${_quorin_time_pc_output}")
endforeach()
unset(_quorin_time_pc_module)
unset(_quorin_time_pc_define)
unset(_quorin_time_pc_output)
unset(_quorin_time_pc_dir)
