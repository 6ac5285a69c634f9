# errlog-board (Tools/ErrlogBoard.cpp): the board file parser errlog-sim uses,
# built as a host program while CMake configures, with the host C++
# compiler. The uefi preset's compiler is the cross compiler, so the program
# is compiled and run with execute_process rather than try_run.

# Builds errlog-board into the build tree when any of its inputs is newer,
# and sets `out_var` to its path.
function(errlog_build_board_tool out_var)
  find_program(ERRLOG_HOST_CXX NAMES g++ c++ clang++ DOC "host C++ compiler for errlog-board" REQUIRED)
  set(src ${CMAKE_SOURCE_DIR})
  set(sources ${src}/Tools/BoardFile.cpp ${src}/Tools/BoardHeader.cpp ${src}/Tools/BoardSettings.cpp
              ${src}/Tools/Numbers.cpp ${src}/Tools/SettingsCheck.cpp ${src}/Tools/ErrlogBoard.cpp)
  set(inputs ${sources} ${src}/Tools/BoardFile.h ${src}/Tools/BoardHeader.h ${src}/Tools/BoardSettings.h
             ${src}/Tools/Numbers.h ${src}/Tools/SettingsCheck.h ${src}/Platform/Include/Settings.def
             ${src}/Platform/Include/Settings.h ${src}/Platform/Include/SettingsRules.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})
  set(tool ${CMAKE_BINARY_DIR}/board-tool/errlog-board)
  set(stale FALSE)
  foreach(input IN LISTS inputs)
    if(${input} IS_NEWER_THAN ${tool})
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/board-tool)
    execute_process(
      COMMAND ${ERRLOG_HOST_CXX} -std=c++20 -O1 -Wall -Wextra -Werror -DERRLOG_HOST_BUILD -I${src} -I${src}/Platform/Include
              ${sources}
              -o ${tool}
      RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      file(REMOVE ${tool})
      message(FATAL_ERROR "errlog-board: ${ERRLOG_HOST_CXX} could not build it:\n${errors}")
    endif()
  endif()
  set(${out_var} ${tool} PARENT_SCOPE)
endfunction()

# Checks `board_file` with `tool` and writes the header of its values to
# `header`. A bad board file stops the configuration with errlog-board's
# line: the file, the line and what is wrong. The file is named relative to
# the source tree when it is in it.
function(errlog_board_values tool board_file header)
  set(shown ${board_file})
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${board_file} NORMALIZE in_source)
  if(in_source)
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${board_file})
  endif()
  get_filename_component(header_dir ${header} DIRECTORY)
  file(MAKE_DIRECTORY ${header_dir})
  execute_process(COMMAND ${tool} ${shown} -o ${header}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(STRIP "${errors}" errors)
    message(FATAL_ERROR "${errors}")
  endif()
endfunction()
