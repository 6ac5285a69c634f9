# The host build: the driver sources against the simulated machine, with
# GoogleTest tests.
option(ERRLOG_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
option(ERRLOG_FUZZ "Build the libFuzzer targets (clang) instead of the tests" OFF)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

if(ERRLOG_FUZZ)
  # Coverage for the fuzzers in every library, but for the functions the
  # ignore list names; the fuzz targets link the fuzzer's main. The list is
  # named in each object's dependencies, so that editing it rebuilds them.
  set(coverage_ignorelist ${CMAKE_SOURCE_DIR}/Fuzz/coverage-ignorelist.txt)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -fsanitize-coverage-ignorelist=${coverage_ignorelist}
                      "SHELL:-Xclang -fdepfile-entry=${coverage_ignorelist}")
  add_link_options(-fsanitize=address,undefined)
elseif(ERRLOG_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(errlog_driver STATIC ${DRIVER_SOURCES})
target_include_directories(errlog_driver PUBLIC ${DRIVER_INCLUDES})
target_compile_definitions(errlog_driver PUBLIC ERRLOG_HOST_BUILD)
target_compile_options(errlog_driver PRIVATE ${DRIVER_WARNINGS} -ffreestanding -fno-exceptions -fno-rtti)

# The simulated machine and firmware, and the host side of the seam.
file(GLOB_RECURSE SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Sim/*.cpp)
add_library(errlog_sim STATIC ${SIM_SOURCES})
target_include_directories(errlog_sim PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(errlog_sim PUBLIC errlog_driver)
target_compile_options(errlog_sim PRIVATE ${DRIVER_WARNINGS})
find_package(Threads REQUIRED)
target_link_libraries(errlog_sim PUBLIC Threads::Threads)
# Running a built image (Sim/Image/): the PE32+ reader, Debian's
# libunicorn-dev to emulate the processor it runs on, and libcapstone-dev to
# decode its blocks and the instructions of fault reports.
find_path(CAPSTONE_INCLUDE_DIR capstone/capstone.h REQUIRED)
find_library(CAPSTONE_LIBRARY capstone REQUIRED)
find_path(UNICORN_INCLUDE_DIR unicorn/unicorn.h REQUIRED)
find_library(UNICORN_LIBRARY unicorn REQUIRED)
target_include_directories(errlog_sim PRIVATE ${CAPSTONE_INCLUDE_DIR} ${UNICORN_INCLUDE_DIR})
target_link_libraries(errlog_sim PUBLIC ${CAPSTONE_LIBRARY} ${UNICORN_LIBRARY} errlog_pe_image)
# The driver reaches the machine through the seam that errlog_sim provides:
# the two static libraries depend on each other.
target_link_libraries(errlog_driver INTERFACE errlog_sim)
# The driver's phases (Sim/Seam/PhaseWrappers.cpp): the linker sends these
# functions' calls to the wrappers there, by the mangled names that
# Sim/Seam/PhaseSymbols.def lists.
set(phase_list ${CMAKE_SOURCE_DIR}/Sim/Seam/PhaseSymbols.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${phase_list})
file(STRINGS ${phase_list} phase_lines REGEX "^PHASE_OF_")
foreach(line IN LISTS phase_lines)
  string(REGEX MATCH "^PHASE_OF_[A-Z_]+\\([A-Za-z0-9_]+, *([A-Za-z0-9_]+)" matched "${line}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${phase_list}: cannot read the symbol of: ${line}")
  endif()
  target_link_options(errlog_sim INTERFACE "LINKER:--wrap=${CMAKE_MATCH_1}")
endforeach()

# The host library below the simulator and the tools.
add_subdirectory(${CMAKE_SOURCE_DIR}/HostLib ${CMAKE_BINARY_DIR}/HostLib)

# The firmware file system's writer and reader (Tools/Firmware/) and the
# driver's firmware file (Tools/Firmware/DriverFile.h), which the uefi preset's
# errlog-ffs uses too, for errlog-sim and the tests.
add_library(errlog_firmware_file STATIC ${CMAKE_SOURCE_DIR}/Tools/Firmware/FirmwareFormat.cpp
                                        ${CMAKE_SOURCE_DIR}/Tools/Firmware/FirmwareWriter.cpp
                                        ${CMAKE_SOURCE_DIR}/Tools/Firmware/FirmwareReader.cpp
                                        ${CMAKE_SOURCE_DIR}/Tools/Firmware/DriverFile.cpp)
target_include_directories(errlog_firmware_file PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(errlog_firmware_file PRIVATE ${DRIVER_WARNINGS})
target_link_libraries(errlog_firmware_file PUBLIC errlog_board_file)

enable_testing()
set(ERRLOG_SKIP_DIRS "" CACHE STRING "Optional parts of the host build to leave out (Tools, bench, Fuzz)")
set(optional_dirs Tools bench)
if(ERRLOG_FUZZ)
  list(APPEND optional_dirs Fuzz)
endif()
foreach(dir ${optional_dirs})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt AND NOT dir IN_LIST ERRLOG_SKIP_DIRS)
    add_subdirectory(${dir})
  endif()
endforeach()
# The tests last: they test what the folders above build.
if(NOT ERRLOG_FUZZ)
  add_subdirectory(Tests)
endif()
