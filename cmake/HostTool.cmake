# Host programs the build runs while it configures or builds (errlog-board,
# errlog-ffs): compiled with the host's C++ compiler, not the preset's, which
# may be the cross compiler, with execute_process rather than try_run.

# Builds build/<preset>/host-tools/NAME from SOURCES when any of them or of
# HEADERS is newer, and sets `out_var` to its path.
function(errlog_build_host_tool name out_var)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;HEADERS")
  find_program(ERRLOG_HOST_CXX NAMES g++ c++ clang++ DOC "host C++ compiler for the build's own tools" REQUIRED)
  set(src ${CMAKE_SOURCE_DIR})
  set(inputs ${arg_SOURCES} ${arg_HEADERS})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  set(tool ${CMAKE_BINARY_DIR}/host-tools/${name})
  set(stale FALSE)
  foreach(input IN LISTS inputs)
    if(${input} IS_NEWER_THAN ${tool})
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-tools)
    execute_process(
      COMMAND ${ERRLOG_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Werror -DERRLOG_HOST_BUILD -I${src} -I${src}/Platform/Include
              ${arg_SOURCES} -o ${tool}
      RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      file(REMOVE ${tool})
      message(FATAL_ERROR "${name}: ${ERRLOG_HOST_CXX} could not build it:\n${errors}")
    endif()
  endif()
  set(${out_var} ${tool} PARENT_SCOPE)
endfunction()
