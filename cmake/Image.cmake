# The UEFI image: every driver source compiled freestanding, the x86 backend
# of the seam and the compiler support routines, linked into a PE32+
# boot-service driver.
# clang with the Windows target passes for an MSVC-like compiler, for which
# CMake asks for no dependency files: ask for them, or a header change would
# not rebuild the image.
foreach(lang C CXX)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_${lang}_DEPFILE_FORMAT gcc)
endforeach()

# The image is built for size. -Os gives the smaller image once the whole
# driver is optimised at the link (-Oz inlines less and comes out larger);
# -flto lets lld-link optimise every driver object as one, so that a function
# with one caller is folded into it and a port access of the x86 backend
# becomes its one instruction at the call; each function and datum in a
# section of its own lets /opt:ref drop what nothing references. The compiler
# support routines stay native objects: the code generated at the link calls
# them.
set(ERRLOG_IMAGE_SIZE_OPTIONS -Os -ffunction-sections -fdata-sections)
set(ERRLOG_IMAGE_LTO_OPTIONS -flto)

add_library(errlog_driver_objects OBJECT ${DRIVER_SOURCES} ${DRIVER_IMAGE_CHECKS})
target_include_directories(errlog_driver_objects PUBLIC ${DRIVER_INCLUDES})
target_compile_options(errlog_driver_objects PRIVATE ${DRIVER_WARNINGS} ${ERRLOG_IMAGE_SIZE_OPTIONS} ${ERRLOG_IMAGE_LTO_OPTIONS})
target_compile_features(errlog_driver_objects PUBLIC cxx_std_20)
set_target_properties(errlog_driver_objects PROPERTIES CXX_EXTENSIONS OFF)
add_library(errlog_driver STATIC $<TARGET_OBJECTS:errlog_driver_objects>)

add_library(errlog_arch_x86 OBJECT
            ${CMAKE_SOURCE_DIR}/Platform/X86/ArchX86.cpp
            ${CMAKE_SOURCE_DIR}/Platform/X86/CompilerSupport.cpp)
target_include_directories(errlog_arch_x86 PUBLIC ${DRIVER_INCLUDES})
target_compile_options(errlog_arch_x86 PRIVATE ${DRIVER_WARNINGS} ${ERRLOG_IMAGE_SIZE_OPTIONS})
target_compile_features(errlog_arch_x86 PUBLIC cxx_std_20)
# memset and memcpy must not be turned back into calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/Platform/X86/CompilerSupport.cpp
                            PROPERTIES COMPILE_OPTIONS "-fno-builtin")
set_source_files_properties(${CMAKE_SOURCE_DIR}/Platform/X86/ArchX86.cpp
                            PROPERTIES COMPILE_OPTIONS "${ERRLOG_IMAGE_LTO_OPTIONS}")

# An image: PE32+, AMD64, EFI boot service driver, entry ModuleEntryPoint,
# base relocations (firmware loads it anywhere), no imports. Sections are
# laid out in the file at 32-byte alignment, not the default 512, which saves
# about 1.5 KiB of padding: UEFI loaders copy each section from its file
# offset and accept it, U-Boot's among them (the QEMU run loads every image).
# In memory the sections stay 4 KiB apart, so that a loader can give code,
# read-only data and data each the page protection it needs; code and
# read-only data are not merged into one section for the same reason. `target`
# writes DIR/ErrorLogDxe.efi, the image that goes into flash, stripped; the
# symbols stay in DIR/ErrorLogDxe.debug.efi (target `debug_target`) for a
# debugger, and the link's map in DIR/ErrorLogDxe.map (every public symbol's
# address, and the link's timestamp) for errlog-sim's reports of a fault in
# the image it runs.
#
# Beside each image, ErrorLogDxe.ffs, the firmware file integrators put into
# a firmware image, and ErrorLogDxe.fv, a firmware volume holding only that
# file, made by errlog-ffs (Tools/Firmware/ErrlogFfs.cpp) from the stripped image.
find_program(ERRLOG_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
set(src ${CMAKE_SOURCE_DIR})
errlog_build_host_tool(errlog-ffs ERRLOG_FFS_TOOL
  SOURCES ${src}/Tools/Firmware/ErrlogFfs.cpp ${src}/Tools/Firmware/DriverFile.cpp ${src}/Tools/Firmware/FirmwareWriter.cpp
          ${src}/Tools/Firmware/FirmwareFormat.cpp
  HEADERS ${src}/Tools/Firmware/DriverFile.h ${src}/Tools/Firmware/FirmwareWriter.h ${src}/Tools/Firmware/FirmwareFormat.h
          ${src}/HostLib/LittleEndian.h)
function(errlog_add_image target debug_target dir driver_objects)
  add_executable(${debug_target} $<TARGET_OBJECTS:${driver_objects}> $<TARGET_OBJECTS:errlog_arch_x86>)
  set_target_properties(${debug_target} PROPERTIES OUTPUT_NAME ErrorLogDxe.debug SUFFIX ".efi" LINKER_LANGUAGE CXX
                                                   RUNTIME_OUTPUT_DIRECTORY ${dir})
  target_link_options(${debug_target} PRIVATE
    /nodefaultlib /machine:x64 /opt:ref /opt:icf /subsystem:efi_boot_service_driver
    /entry:ModuleEntryPoint /dynamicbase /filealign:32 /debug:dwarf /map:${dir}/ErrorLogDxe.map)
  file(RELATIVE_PATH shown ${CMAKE_BINARY_DIR} ${dir}/ErrorLogDxe.efi)
  add_custom_command(
    OUTPUT ${dir}/ErrorLogDxe.efi
    COMMAND ${ERRLOG_OBJCOPY} --strip-all $<TARGET_FILE:${debug_target}> ${dir}/ErrorLogDxe.efi
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${dir}/ErrorLogDxe.efi -DSHOWN=${shown} -P ${CMAKE_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${debug_target}
    VERBATIM)
  add_custom_command(
    OUTPUT ${dir}/ErrorLogDxe.ffs ${dir}/ErrorLogDxe.fv
    COMMAND ${ERRLOG_FFS_TOOL} ${dir}/ErrorLogDxe.efi ${PROJECT_VERSION} ${dir}/ErrorLogDxe.ffs ${dir}/ErrorLogDxe.fv
    DEPENDS ${dir}/ErrorLogDxe.efi ${ERRLOG_FFS_TOOL}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dir}/ErrorLogDxe.efi ${dir}/ErrorLogDxe.ffs ${dir}/ErrorLogDxe.fv)
endfunction()

# The default image, from the Settings.def values.
errlog_add_image(ErrorLogDxe ErrorLogDxeDebug ${CMAKE_BINARY_DIR} errlog_driver_objects)

# One image per board (cmake/Boards.cmake): the driver compiled again with
# the board's BoardValues.h, as build/uefi/boards/<board>/ErrorLogDxe.efi
# (target ErrorLogDxe-<board>). The x86 backend takes no setting and is
# shared.
foreach(board IN LISTS ERRLOG_BOARDS)
  set(dir ${CMAKE_BINARY_DIR}/boards/${board})
  add_library(errlog_driver_objects-${board} OBJECT ${DRIVER_SOURCES} ${DRIVER_IMAGE_CHECKS})
  target_include_directories(errlog_driver_objects-${board} PRIVATE ${dir} ${DRIVER_INCLUDES})
  target_compile_definitions(errlog_driver_objects-${board} PRIVATE ERRLOG_BOARD_VALUES)
  target_compile_options(errlog_driver_objects-${board} PRIVATE ${DRIVER_WARNINGS} ${ERRLOG_IMAGE_SIZE_OPTIONS}
                                                                 ${ERRLOG_IMAGE_LTO_OPTIONS})
  target_compile_features(errlog_driver_objects-${board} PRIVATE cxx_std_20)
  set_target_properties(errlog_driver_objects-${board} PROPERTIES CXX_EXTENSIONS OFF)
  errlog_add_image(ErrorLogDxe-${board} ErrorLogDxeDebug-${board} ${dir} errlog_driver_objects-${board})
endforeach()

foreach(dir QemuTest)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
