# What the target platform allows the tests to do, for the test directories:
#
#   QUORIN_TIME_ON_X86_64_LINUX_HOST  built for this x86-64 Linux machine and
#       run on it directly: valgrind and callgrind can run the tests.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUORIN_TIME_ON_X86_64_LINUX_HOST ON)
else()
  set(QUORIN_TIME_ON_X86_64_LINUX_HOST OFF)
endif()

