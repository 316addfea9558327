# 32-bit x86 Linux with Debian's i686-linux-gnu cross compiler. The host's
# x86-64 processor runs the executables natively: they start through the
# cross toolchain's own 32-bit loader with its libraries on the search path,
# so no i386 multiarch installation is needed. That launcher is what
# CMAKE_CROSSCOMPILING_EMULATOR names here; nothing is emulated.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(QUORIN_TIME_SYSROOT /usr/i686-linux-gnu)

set(CMAKE_FIND_ROOT_PATH ${QUORIN_TIME_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
  ${QUORIN_TIME_SYSROOT}/lib/ld-linux.so.2 --library-path ${QUORIN_TIME_SYSROOT}/lib)
