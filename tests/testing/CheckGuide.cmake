# Checks that every code block the guide marks as a copy of a file is that
# file, byte for byte. A marked block looks like
#
#   <!-- file: tests/testing/example/RetryWithBackoff.h -->
#   ```cpp
#   ...the file's content...
#   ```
#
# Usage: cmake -DGUIDE=<guide.md> -DROOT=<source dir> "-DFILES=<a;b>" -P CheckGuide.cmake
# where FILES lists the files (relative to ROOT) the guide must show.
cmake_minimum_required(VERSION 3.25)

set(marker "<!-- file: ")
set(fence "```")
file(READ "${GUIDE}" rest)
set(checked "")
while(TRUE)
  string(FIND "${rest}" "${marker}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" " -->" end)
  string(SUBSTRING "${rest}" 0 ${end} path)

  string(FIND "${rest}" "${fence}cpp\n" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: no code block after the marker of ${path}")
  endif()
  math(EXPR open "${open} + 7")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n${fence}\n" close)
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${close} block)
  string(SUBSTRING "${rest}" ${close} -1 rest)

  file(READ "${ROOT}/${path}" expected)
  if(NOT block STREQUAL expected)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/guide-block.txt" "${block}")
    message(FATAL_ERROR "${GUIDE}: the block marked ${path} differs from that file "
                        "(the block is in ${CMAKE_CURRENT_BINARY_DIR}/guide-block.txt)")
  endif()
  list(APPEND checked "${path}")
endwhile()
foreach(path IN LISTS FILES)
  if(NOT path IN_LIST checked)
    message(FATAL_ERROR "${GUIDE}: shows no marked copy of ${path}")
  endif()
endforeach()
message(STATUS "code blocks match their files: ${checked}")
