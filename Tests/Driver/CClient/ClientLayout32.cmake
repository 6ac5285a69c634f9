# The ClientLayout32 test: builds LayoutClient.c for x86-64 and for 32-bit
# x86 (gcc -m32), each with the header's base types and with the client's
# own, runs all four and compares the layout they print with the 64-bit
# build's. The static asserts in the source check the same numbers at
# compile time.
#   cmake -DCOMPILER=gcc -DSOURCE_DIR=<Tests/Driver/CClient> -DINCLUDE_DIR=<ErrorLog/Include> -DWORK_DIR=<dir> -P ClientLayout32.cmake
set(flags -std=c11 -Wall -Wextra -Werror -pedantic-errors -I${INCLUDE_DIR} -I${SOURCE_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# A compiler that cannot build 32-bit programs at all is named as such, not
# taken for a header that fails to compile.
file(WRITE ${WORK_DIR}/probe.c "int main(void) { return 0; }\n")
execute_process(COMMAND ${COMPILER} -m32 ${WORK_DIR}/probe.c -o ${WORK_DIR}/probe
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${COMPILER} -m32 cannot build a 32-bit x86 program here; install gcc-multilib "
                      "(scripts/install-deps.sh build):\n${output}")
endif()

set(reference "")
foreach(arch 64 32)
  foreach(types header own)
    set(name layout-${arch}-${types})
    set(defines "")
    if(types STREQUAL "own")
      set(defines -DLAYOUT_CLIENT_OWN_BASE_TYPES)
    endif()
    execute_process(COMMAND ${COMPILER} -m${arch} ${flags} ${defines} ${SOURCE_DIR}/LayoutClient.c -o ${WORK_DIR}/${name}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name}: LayoutClient.c does not compile with ${COMPILER} -m${arch} ${defines}:\n${output}")
    endif()
    execute_process(COMMAND ${WORK_DIR}/${name} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name} compiled but did not run (${result}); a 32-bit program needs the kernel's "
                          "IA32 emulation:\n${errors}")
    endif()
    string(FIND "${output}" "\n" end)
    string(SUBSTRING "${output}" 0 ${end} first)
    string(SUBSTRING "${output}" ${end} -1 layout)
    if(NOT first STREQUAL "pointer bits ${arch}")
      message(FATAL_ERROR "${name}: expected a ${arch}-bit program, it printed '${first}'")
    endif()
    if(reference STREQUAL "")
      set(reference "${layout}")
      message(STATUS "The 64-bit layout:${layout}")
    elseif(NOT layout STREQUAL reference)
      message(FATAL_ERROR "${name}: the layout differs from the 64-bit build's.\n64-bit:${reference}\n${name}:${layout}")
    else()
      message(STATUS "${name}: the same layout")
    endif()
  endforeach()
endforeach()
