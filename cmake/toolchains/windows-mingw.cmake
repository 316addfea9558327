# 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix): the
# POSIX threads variant, whose std::thread and std::mutex run on winpthreads.
# The executables run under Wine, through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORIN_TIME_CROSS_TRIPLE x86_64-w64-mingw32)
set(QUORIN_TIME_CROSS_COMPILER_SUFFIX -posix)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_RC_COMPILER ${QUORIN_TIME_CROSS_TRIPLE}-windres)

# The compiler's runtime DLLs (libstdc++, libgcc, winpthreads) stay where the
# compiler keeps them; Wine finds them through WINEPATH.
set(QUORIN_TIME_MINGW_DLL_DIRS "")
foreach(dll IN ITEMS libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(dir "${path}" DIRECTORY)
  get_filename_component(dir "${dir}" REALPATH)
  list(APPEND QUORIN_TIME_MINGW_DLL_DIRS "${dir}")
endforeach()
list(JOIN QUORIN_TIME_MINGW_DLL_DIRS ":" dll_path)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${dll_path})
