# The part of a cross toolchain file common to Debian's cross compilers.
# A toolchain file sets CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and
# QUORIN_TIME_CROSS_TRIPLE (Debian's name of the target, as in
# aarch64-linux-gnu), optionally QUORIN_TIME_CROSS_COMPILER_SUFFIX (as in
# -posix), and includes this. The compilers are <triple>-gcc and <triple>-g++
# (C for GoogleTest's project); libraries, headers and CMake packages are
# searched for under /usr/<triple> only, programs on the host only.
set(CMAKE_C_COMPILER ${QUORIN_TIME_CROSS_TRIPLE}-gcc${QUORIN_TIME_CROSS_COMPILER_SUFFIX})
set(CMAKE_CXX_COMPILER ${QUORIN_TIME_CROSS_TRIPLE}-g++${QUORIN_TIME_CROSS_COMPILER_SUFFIX})

set(QUORIN_TIME_SYSROOT /usr/${QUORIN_TIME_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${QUORIN_TIME_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
