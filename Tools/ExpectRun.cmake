# Runs COMMAND ('|'-separated) and checks its exit status and output:
#   -DEXPECT_STATUS=N  -DEXPECT_STDOUT=REGEX  -DEXPECT_STDERR=REGEX
# With -DTHEN=..., COMMAND must succeed first and the checks apply to THEN.
function(run_checked command_line out_status out_stdout out_stderr)
  string(REPLACE "|" ";" argv "${command_line}")
  execute_process(COMMAND ${argv} RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

run_checked("${COMMAND}" status stdout stderr)
if(DEFINED THEN)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "first command exited ${status}\nstderr:\n${stderr}")
  endif()
  run_checked("${THEN}" status stdout stderr)
endif()

if(NOT "${status}" STREQUAL "${EXPECT_STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\nstdout:\n${stdout}\nstderr:\n${stderr}")
endif()
if(DEFINED EXPECT_STDOUT AND NOT stdout MATCHES "${EXPECT_STDOUT}")
  message(FATAL_ERROR "stdout does not match '${EXPECT_STDOUT}':\n${stdout}")
endif()
if(DEFINED EXPECT_STDERR AND NOT stderr MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "stderr does not match '${EXPECT_STDERR}':\n${stderr}")
endif()
