# What the host library is made of, for the host build's libraries
# (HostLib/CMakeLists.txt) and for the host programs that the configuration
# builds before any target exists (cmake/BoardTool.cmake).
set(_hostlib ${CMAKE_CURRENT_LIST_DIR})
# The PE32+ reader.
set(ERRLOG_PE_IMAGE_SOURCES ${_hostlib}/PeImage.cpp)
set(ERRLOG_PE_IMAGE_HEADERS ${_hostlib}/PeImage.h ${_hostlib}/LittleEndian.h ${_hostlib}/HexText.h)
# The board file reader and checker, with the number helpers they use.
set(ERRLOG_BOARD_FILE_SOURCES ${_hostlib}/BoardFile.cpp ${_hostlib}/BoardSettings.cpp ${_hostlib}/Numbers.cpp
                              ${_hostlib}/SettingsCheck.cpp)
set(ERRLOG_BOARD_FILE_HEADERS ${_hostlib}/BoardFile.h ${_hostlib}/BoardSettings.h ${_hostlib}/Numbers.h
                              ${_hostlib}/SettingsCheck.h)
