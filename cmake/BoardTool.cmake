# errlog-board (Tools/Board/ErrlogBoard.cpp): the board file parser errlog-sim uses,
# built as a host program while CMake configures.
include(${CMAKE_SOURCE_DIR}/cmake/HostTool.cmake)
include(${CMAKE_SOURCE_DIR}/HostLib/Sources.cmake)

# Builds errlog-board (cmake/HostTool.cmake) and sets `out_var` to its path.
function(errlog_build_board_tool out_var)
  set(src ${CMAKE_SOURCE_DIR})
  errlog_build_host_tool(errlog-board tool
    SOURCES ${ERRLOG_BOARD_FILE_SOURCES} ${ERRLOG_NUMBERS_SOURCES} ${src}/Tools/Board/BoardHeader.cpp ${src}/Tools/Board/ErrlogBoard.cpp
    HEADERS ${ERRLOG_BOARD_FILE_HEADERS} ${ERRLOG_NUMBERS_HEADERS} ${src}/Tools/Board/BoardHeader.h ${src}/Platform/Include/Settings.def
            ${src}/Platform/Include/Settings.h ${src}/Platform/Include/SettingsRules.h)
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
