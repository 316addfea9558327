# Checks that every code block a guide (or README.md) marks as a copy of a
# file is that file, byte for byte, and that every block it marks as an
# excerpt of a file is a run of whole, consecutive lines of that file. Marked
# blocks look like
#
#   <!-- file: tests/testing/example/RetryWithBackoff.h -->
#   ```cpp
#   ...the file's content...
#   ```
#
#   <!-- excerpt: examples/timer_service.cpp -->
#   ```cpp
#   ...lines of the file, as they are there...
#   ```
#
# whatever the block's language (```cpp, ```cmake, ...).
#
# Usage: cmake -DGUIDE=<guide.md> -DROOT=<source dir> "-DFILES=<a;b>" -P CheckGuide.cmake
# where FILES lists the files (relative to ROOT) the guide must show.
cmake_minimum_required(VERSION 3.25)

set(fence "```")
file(READ "${GUIDE}" rest)
set(checked "")
while(TRUE)
  # The next marker of either kind.
  set(at -1)
  foreach(candidate IN ITEMS file excerpt)
    string(FIND "${rest}" "<!-- ${candidate}: " found)
    if(NOT found EQUAL -1 AND (at EQUAL -1 OR found LESS at))
      set(at ${found})
      set(kind ${candidate})
    endif()
  endforeach()
  if(at EQUAL -1)
    break()
  endif()
  string(LENGTH "<!-- ${kind}: " length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${rest}" ${at} -1 rest)
  string(FIND "${rest}" " -->" end)
  string(SUBSTRING "${rest}" 0 ${end} path)

  # The block: from the line after the opening fence to its closing fence.
  string(FIND "${rest}" "\n${fence}" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: no code block after the marker of ${path}")
  endif()
  math(EXPR open "${open} + 1")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" open)
  math(EXPR open "${open} + 1")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n${fence}\n" close)
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${close} block)
  string(SUBSTRING "${rest}" ${close} -1 rest)

  file(READ "${ROOT}/${path}" expected)
  if(kind STREQUAL "file")
    set(matches FALSE)
    if(block STREQUAL expected)
      set(matches TRUE)
    endif()
  else()
    string(FIND "\n${expected}" "\n${block}" found)
    set(matches TRUE)
    if(found EQUAL -1)
      set(matches FALSE)
    endif()
  endif()
  if(NOT matches)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/guide-block.txt" "${block}")
    message(FATAL_ERROR "${GUIDE}: the block marked as ${kind} of ${path} is not that "
                        "(the block is in ${CMAKE_CURRENT_BINARY_DIR}/guide-block.txt)")
  endif()
  list(APPEND checked "${path}")
endwhile()
foreach(path IN LISTS FILES)
  if(NOT path IN_LIST checked)
    message(FATAL_ERROR "${GUIDE}: shows no marked copy or excerpt of ${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES checked)
message(STATUS "code blocks match their files: ${checked}")
