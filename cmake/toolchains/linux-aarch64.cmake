# 64-bit ARM Linux with Debian's aarch64-linux-gnu cross compiler. The
# executables run under qemu-aarch64 (user mode) with the cross toolchain's
# C and C++ runtime as their root (-L).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORIN_TIME_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QUORIN_TIME_SYSROOT})
