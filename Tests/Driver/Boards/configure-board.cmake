# cmake -DTOOL=ERRLOG_BOARD -DBOARD=FILE -DHEADER=OUT -P configure-board.cmake
# does with one board file what configuring a build does with each
# (cmake/Boards.cmake), so that a test sees a bad one stop it.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/BoardTool.cmake)
errlog_board_values(${TOOL} ${BOARD} ${HEADER})
