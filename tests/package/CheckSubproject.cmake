# Checks for the clients that build quorin_time as a subproject:
#
#   include(../CheckSubproject.cmake)
#   quorin_time_snapshot_flags()     # before adding quorin_time
#   ...add quorin_time...
#   quorin_time_check_subproject()   # fails if it built its own tests, examples
#                                    # or benchmarks, or left flags behind;
#                                    # then adds the client target `app`
#
# `app` links Quorin::Time and the companions named in QUORIN_TIME_CLIENT_LINKS
# (TimeService, TimeTesting). The default build must build exactly the
# libraries it links, or all of them when QUORIN_TIME_BUILD_COMPANIONS is set:
# built-libraries-<config>.cmake lists the files it must and must not make,
# and run-client.cmake checks them after the build.

set(QUORIN_TIME_WATCHED_VARIABLES CMAKE_CXX_FLAGS CMAKE_CXX_STANDARD BUILD_SHARED_LIBS)

macro(quorin_time_snapshot_flags)
  foreach(variable IN LISTS QUORIN_TIME_WATCHED_VARIABLES)
    set(QUORIN_TIME_BEFORE_${variable} "${${variable}}")
  endforeach()
endmacro()

function(quorin_time_check_subproject)
  foreach(variable IN LISTS QUORIN_TIME_WATCHED_VARIABLES)
    if(NOT "${${variable}}" STREQUAL "${QUORIN_TIME_BEFORE_${variable}}")
      message(FATAL_ERROR "quorin_time changed ${variable} to '${${variable}}'")
    endif()
  endforeach()

  get_target_property(library_dir quorin_time SOURCE_DIR)
  foreach(directory IN ITEMS "${CMAKE_CURRENT_SOURCE_DIR}" "${library_dir}")
    get_directory_property(options DIRECTORY "${directory}" COMPILE_OPTIONS)
    get_directory_property(definitions DIRECTORY "${directory}" COMPILE_DEFINITIONS)
    if(options OR definitions)
      message(FATAL_ERROR "directory flags set in ${directory}: ${options} ${definitions}")
    endif()
  endforeach()

  get_target_property(interface_options quorin_time INTERFACE_COMPILE_OPTIONS)
  if(interface_options)
    message(FATAL_ERROR "quorin_time passes compile options to its clients: ${interface_options}")
  endif()

  get_directory_property(subdirectories DIRECTORY "${library_dir}" SUBDIRECTORIES)
  foreach(name IN ITEMS tests tests/package examples bench)
    if("${library_dir}/${name}" IN_LIST subdirectories)
      message(FATAL_ERROR "quorin_time added its ${name} as a subproject")
    endif()
  endforeach()
  foreach(target IN ITEMS quorin_time_tests quorin_time_demo quorin_time_allocation_counter)
    if(TARGET ${target})
      message(FATAL_ERROR "quorin_time defined ${target} as a subproject")
    endif()
  endforeach()
  get_directory_property(tests DIRECTORY "${library_dir}" TESTS)
  if(tests)
    message(FATAL_ERROR "quorin_time registered tests as a subproject: ${tests}")
  endif()

  # The client's own target gets nothing of the library's flags but its
  # include directory and, in a static build, QUORIN_TIME_STATIC.
  add_executable(app "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app.cpp")
  target_link_libraries(app PRIVATE Quorin::Time)

  set(built "$<TARGET_FILE:quorin_time>")
  set(not_built "")
  foreach(companion IN ITEMS Service Testing)
    string(TOUPPER "${companion}" upper)
    string(TOLOWER "${companion}" lower)
    set(file "$<TARGET_FILE:quorin_time_${lower}>")
    if("Time${companion}" IN_LIST QUORIN_TIME_CLIENT_LINKS)
      target_link_libraries(app PRIVATE Quorin::Time${companion})
      target_compile_definitions(app PRIVATE QUORIN_TIME_CLIENT_${upper})
      list(APPEND built "${file}")
    elseif(QUORIN_TIME_BUILD_COMPANIONS)
      list(APPEND built "${file}")
    else()
      list(APPEND not_built "${file}")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/built-libraries-$<CONFIG>.cmake"
    CONTENT "set(built [==[${built}]==])\nset(not_built [==[${not_built}]==])\n")
endfunction()
