# Install-time script: writes quorin-time.pc for the prefix being installed to
# (the one of `cmake --install --prefix`, or CPack's), and installs it into
# <libdir>/pkgconfig. A relative libdir or includedir is written relative to
# ${prefix}; an absolute one is written as it is.
#
# Set by the caller: QUORIN_TIME_PC_TEMPLATE, QUORIN_TIME_PC_OUTPUT,
# QUORIN_TIME_LIBDIR, QUORIN_TIME_INCLUDEDIR, QUORIN_TIME_PC_VERSION,
# QUORIN_TIME_PC_DESCRIPTION, QUORIN_TIME_PC_CFLAGS.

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

configure_file("${QUORIN_TIME_PC_TEMPLATE}" "${QUORIN_TIME_PC_OUTPUT}" @ONLY)
# file(INSTALL) honours DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${_quorin_time_pc_dir}" TYPE FILE FILES "${QUORIN_TIME_PC_OUTPUT}")
unset(_quorin_time_pc_dir)
