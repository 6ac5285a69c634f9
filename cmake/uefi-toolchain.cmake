# Freestanding x86-64 PE/COFF for UEFI: clang targeting the Windows x64 ABI,
# linked by lld-link into a PE32+ image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Every image of the build: the driver's and the QEMU test applications. The
# driver's objects are compiled for size on top of these (cmake/Image.cmake).
set(ERRLOG_IMAGE_FLAGS
    "--target=x86_64-unknown-windows -O2 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -mgeneral-regs-only -fshort-wchar -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -g -gdwarf-4")
set(CMAKE_C_FLAGS_INIT "-std=c11 ${ERRLOG_IMAGE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ERRLOG_IMAGE_FLAGS}")

# The image is linked by lld-link directly; nothing from a C library or the
# compiler's runtime is wanted.
find_program(ERRLOG_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_C_LINK_EXECUTABLE "${ERRLOG_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "${ERRLOG_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_EXECUTABLE_SUFFIX ".efi")
