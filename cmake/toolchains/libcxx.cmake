# clang++ with LLVM's C++ standard library, libc++ (Debian's libc++-dev and
# libc++abi-dev), on the host.
# (CMake passes the compile flags to the link step as well.) The C compiler
# is there for GoogleTest's project.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
