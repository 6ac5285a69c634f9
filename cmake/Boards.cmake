# Boards: one file each in Boards/, of the setting values a board gives over
# Settings.def. Every board file is checked here, in every preset, and gets
# the header of its values that its image is compiled with
# (build/<preset>/boards/<board>/BoardValues.h).
#   ERRLOG_BOARDS                the board names, from the file names
#   ERRLOG_BOARD_FILE_<board>    its file
#   ERRLOG_BOARD_TOOL            errlog-board, for the tests
include(${CMAKE_SOURCE_DIR}/cmake/BoardTool.cmake)
errlog_build_board_tool(ERRLOG_BOARD_TOOL)

file(GLOB board_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Boards/*.board)
set(ERRLOG_BOARDS "")
foreach(board_file IN LISTS board_files)
  get_filename_component(board ${board_file} NAME_WLE)
  # The name becomes a target name, a directory and errlog-sim's "board".
  if(NOT board MATCHES "^[a-z0-9][a-z0-9-]*$")
    message(FATAL_ERROR "${board_file}: a board's name is lower-case letters, digits and dashes")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${board_file})
  errlog_board_values(${ERRLOG_BOARD_TOOL} ${board_file} ${CMAKE_BINARY_DIR}/boards/${board}/BoardValues.h)
  list(APPEND ERRLOG_BOARDS ${board})
  set(ERRLOG_BOARD_FILE_${board} ${board_file})
endforeach()
