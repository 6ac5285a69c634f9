# What the host library is made of, for the host build's libraries
# (HostLib/CMakeLists.txt) and for the host programs that the configuration
# builds before any target exists (cmake/BoardTool.cmake).
set(_hostlib ${CMAKE_CURRENT_LIST_DIR})
# Whole numbers as the tools read and write them.
set(ERRLOG_NUMBERS_SOURCES ${_hostlib}/Numbers.cpp)
set(ERRLOG_NUMBERS_HEADERS ${_hostlib}/Numbers.h)
# The PE32+ reader, and what makes an image a driver firmware loads.
set(ERRLOG_PE_IMAGE_SOURCES ${_hostlib}/PeImage.cpp ${_hostlib}/DriverChecks.cpp)
set(ERRLOG_PE_IMAGE_HEADERS ${_hostlib}/PeImage.h ${_hostlib}/DriverChecks.h ${_hostlib}/LittleEndian.h
                            ${_hostlib}/HexText.h)
# The board file reader and checker.
set(ERRLOG_BOARD_FILE_SOURCES ${_hostlib}/BoardFile.cpp ${_hostlib}/BoardSettings.cpp ${_hostlib}/SettingsCheck.cpp)
set(ERRLOG_BOARD_FILE_HEADERS ${_hostlib}/BoardFile.h ${_hostlib}/BoardSettings.h ${_hostlib}/SettingsCheck.h)
