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

add_library(errlog_driver_objects OBJECT ${DRIVER_SOURCES})
target_include_directories(errlog_driver_objects PUBLIC ${DRIVER_INCLUDES})
target_compile_options(errlog_driver_objects PRIVATE ${DRIVER_WARNINGS})
target_compile_features(errlog_driver_objects PUBLIC cxx_std_20)
set_target_properties(errlog_driver_objects PROPERTIES CXX_EXTENSIONS OFF)
add_library(errlog_driver STATIC $<TARGET_OBJECTS:errlog_driver_objects>)

add_library(errlog_arch_x86 OBJECT
            ${CMAKE_SOURCE_DIR}/Platform/X86/ArchX86.cpp
            ${CMAKE_SOURCE_DIR}/Platform/X86/CompilerSupport.cpp)
target_include_directories(errlog_arch_x86 PUBLIC ${DRIVER_INCLUDES})
target_compile_options(errlog_arch_x86 PRIVATE ${DRIVER_WARNINGS})
target_compile_features(errlog_arch_x86 PUBLIC cxx_std_20)
# memset and memcpy must not be turned back into calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/Platform/X86/CompilerSupport.cpp
                            PROPERTIES COMPILE_OPTIONS "-fno-builtin")

# ErrorLogDxe.efi: PE32+, AMD64, EFI boot service driver, entry
# ModuleEntryPoint, base relocations (firmware loads it anywhere), no
# imports. The symbols stay in ErrorLogDxe.debug.efi for a debugger; the
# image that goes into flash is stripped.
add_executable(ErrorLogDxeDebug $<TARGET_OBJECTS:errlog_driver_objects> $<TARGET_OBJECTS:errlog_arch_x86>)
set_target_properties(ErrorLogDxeDebug PROPERTIES OUTPUT_NAME ErrorLogDxe.debug SUFFIX ".efi" LINKER_LANGUAGE CXX)
target_link_options(ErrorLogDxeDebug PRIVATE
  /nodefaultlib /machine:x64 /opt:ref /opt:icf /subsystem:efi_boot_service_driver
  /entry:ModuleEntryPoint /dynamicbase /debug:dwarf)
find_program(ERRLOG_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ErrorLogDxe.efi
  COMMAND ${ERRLOG_OBJCOPY} --strip-all $<TARGET_FILE:ErrorLogDxeDebug> ${CMAKE_BINARY_DIR}/ErrorLogDxe.efi
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${CMAKE_BINARY_DIR}/ErrorLogDxe.efi -P ${CMAKE_SOURCE_DIR}/cmake/PrintImageSize.cmake
  DEPENDS ErrorLogDxeDebug
  VERBATIM)
add_custom_target(ErrorLogDxe ALL DEPENDS ${CMAKE_BINARY_DIR}/ErrorLogDxe.efi)

foreach(dir QemuTest)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()
