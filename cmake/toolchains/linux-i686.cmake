# 32-bit x86 Linux with Debian's i686-linux-gnu cross compiler. The host's
# x86-64 processor runs the executables natively: they start through the
# cross toolchain's own 32-bit loader with its libraries on the search path,
# so no i386 multiarch installation is needed. That launcher is what
# CMAKE_CROSSCOMPILING_EMULATOR names here; nothing is emulated.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORIN_TIME_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR
  ${QUORIN_TIME_SYSROOT}/lib/ld-linux.so.2 --library-path ${QUORIN_TIME_SYSROOT}/lib)
