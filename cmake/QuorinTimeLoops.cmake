# The event loops that the drivers of <time/service/loops/> run on, looked for
# in the tests' and examples' build only: the drivers are header-only and the
# installed package never requires a loop (its user brings one). Each found
# loop gets an interface target that the tests and examples link:
#
#   quorin_time_loop_asio        standalone Asio (asio.hpp; Debian libasio-dev)
#   quorin_time_loop_boost_asio  Boost.Asio (boost/asio.hpp; libboost-dev),
#                                with QUORIN_TIME_USE_BOOST_ASIO defined
#   quorin_time_loop_libuv       libuv (pkg-config libuv; libuv1-dev)
#   quorin_time_loop_libevent    libevent (pkg-config libevent_core; libevent-dev)
#
# and one that is missing gets a message saying what is skipped. Included
# by each directory that needs it: the targets are made once, the variables
# (QUORIN_TIME_LOOP_HEADERS, QUORIN_TIME_HAVE_LOOP_FACTORY) set each time.
find_package(Threads REQUIRED)
get_property(quorin_time_loops_reported GLOBAL PROPERTY QUORIN_TIME_LOOPS_REPORTED)
set_property(GLOBAL PROPERTY QUORIN_TIME_LOOPS_REPORTED ON)
macro(quorin_time_loops_status text)
  if(NOT quorin_time_loops_reported)
    message(STATUS "${text}")
  endif()
endmacro()

find_path(QUORIN_TIME_LOOP_ASIO_INCLUDE_DIR asio.hpp)
if(QUORIN_TIME_LOOP_ASIO_INCLUDE_DIR AND NOT TARGET quorin_time_loop_asio)
  add_library(quorin_time_loop_asio INTERFACE)
  target_include_directories(quorin_time_loop_asio SYSTEM INTERFACE
    ${QUORIN_TIME_LOOP_ASIO_INCLUDE_DIR})
  target_compile_definitions(quorin_time_loop_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(quorin_time_loop_asio INTERFACE Threads::Threads)
elseif(NOT QUORIN_TIME_LOOP_ASIO_INCLUDE_DIR)
  quorin_time_loops_status("asio.hpp not found: the Asio driver's checks are skipped")
endif()

find_path(QUORIN_TIME_LOOP_BOOST_INCLUDE_DIR boost/asio.hpp)
if(QUORIN_TIME_LOOP_BOOST_INCLUDE_DIR AND CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  # Debian's Boost.Asio (1.74) names std::result_of, which libc++ drops in C++20.
  quorin_time_loops_status("Boost.Asio with libc++: the Asio driver's checks on Boost.Asio are skipped")
elseif(QUORIN_TIME_LOOP_BOOST_INCLUDE_DIR AND NOT TARGET quorin_time_loop_boost_asio)
  add_library(quorin_time_loop_boost_asio INTERFACE)
  target_include_directories(quorin_time_loop_boost_asio SYSTEM INTERFACE
    ${QUORIN_TIME_LOOP_BOOST_INCLUDE_DIR})
  target_compile_definitions(quorin_time_loop_boost_asio INTERFACE
    QUORIN_TIME_USE_BOOST_ASIO BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(quorin_time_loop_boost_asio INTERFACE Threads::Threads)
elseif(NOT QUORIN_TIME_LOOP_BOOST_INCLUDE_DIR)
  quorin_time_loops_status("boost/asio.hpp not found: the Asio driver's checks on Boost.Asio are skipped")
endif()

# g++ warns that ThreadSanitizer does not model std::atomic_thread_fence,
# which Asio's reference counts and fenced blocks use (its queues are locked,
# which it models). Once, with the targets.
if(NOT quorin_time_loops_reported AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  foreach(asio IN ITEMS quorin_time_loop_asio quorin_time_loop_boost_asio)
    if(TARGET ${asio})
      target_compile_options(${asio} INTERFACE -Wno-tsan)
    endif()
  endforeach()
endif()

# In a cross build pkg-config would give the host's libuv and libevent.
find_package(PkgConfig QUIET)
if(CMAKE_CROSSCOMPILING)
  quorin_time_loops_status(
    "libuv and libevent not looked for in a cross build: their drivers' checks are skipped")
elseif(PkgConfig_FOUND)
  pkg_check_modules(QUORIN_TIME_LOOP_LIBUV QUIET IMPORTED_TARGET GLOBAL libuv)
  pkg_check_modules(QUORIN_TIME_LOOP_LIBEVENT QUIET IMPORTED_TARGET GLOBAL libevent_core)
endif()
if(CMAKE_CROSSCOMPILING)
elseif(QUORIN_TIME_LOOP_LIBUV_FOUND AND NOT TARGET quorin_time_loop_libuv)
  add_library(quorin_time_loop_libuv INTERFACE)
  target_link_libraries(quorin_time_loop_libuv INTERFACE PkgConfig::QUORIN_TIME_LOOP_LIBUV)
elseif(NOT QUORIN_TIME_LOOP_LIBUV_FOUND)
  quorin_time_loops_status("libuv not found (pkg-config libuv): the libuv driver's checks are skipped")
endif()
if(CMAKE_CROSSCOMPILING)
elseif(QUORIN_TIME_LOOP_LIBEVENT_FOUND AND NOT TARGET quorin_time_loop_libevent)
  add_library(quorin_time_loop_libevent INTERFACE)
  target_link_libraries(quorin_time_loop_libevent INTERFACE PkgConfig::QUORIN_TIME_LOOP_LIBEVENT)
elseif(NOT QUORIN_TIME_LOOP_LIBEVENT_FOUND)
  quorin_time_loops_status(
    "libevent not found (pkg-config libevent_core): the libevent driver's checks are skipped")
endif()

# The header of each found loop, and the loop target it needs.
set(QUORIN_TIME_LOOP_HEADERS "")
foreach(pair IN ITEMS "asio:AsioLoop.h" "boost_asio:AsioLoop.h" "libuv:LibuvLoop.h"
                      "libevent:LibeventLoop.h")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 loop)
  list(GET pair 1 header)
  if(TARGET quorin_time_loop_${loop})
    list(APPEND QUORIN_TIME_LOOP_HEADERS "${loop}:time/service/loops/${header}")
  endif()
endforeach()

# The tests that run the drivers link the loop factory; until the service
# builds it they are skipped (their headers are still checked). The service
# says so with QUORIN_TIME_HAVE_LOOP_FACTORY; failing that, a source of its
# libraries named LoopTimerFactory.cpp counts.
if(NOT QUORIN_TIME_HAVE_LOOP_FACTORY)
  foreach(library IN ITEMS quorin_time_service quorin_time_service_engine)
    if(TARGET ${library})
      get_target_property(sources ${library} SOURCES)
      if(sources MATCHES "LoopTimerFactory\\.cpp")
        set(QUORIN_TIME_HAVE_LOOP_FACTORY ON)
      endif()
    endif()
  endforeach()
endif()
