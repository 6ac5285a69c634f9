# errlog-sim's pictures checked by other programs: the waveform decoded by
# sigrok-cli's UART decoder at 115200 baud 8N1 (the default run), 9600 baud
# 8N1 and 7E1, 57600 baud 8O2 and 19200 baud 5 bits with mark parity and 1.5
# stop bits, and beside a stuck UART; the timeline rendered by rsvg-convert; docs/timeline.svg up to
# date. Included from
# Tools/CMakeLists.txt, where errlog-sim is defined; the packages come from
# scripts/install-deps.sh tools.
set(pictures_dir ${CMAKE_SOURCE_DIR}/Tests/Tools/Pictures)
set(pictures_work ${CMAKE_BINARY_DIR}/Tests/Tools/Pictures)
foreach(scenario default uart-9600-8n1 uart-9600-7e1 uart-57600-8o2 uart-19200-5m15)
  set(file "")
  if(NOT scenario STREQUAL "default")
    set(file ${pictures_dir}/${scenario}.json)
  endif()
  add_test(NAME errlog_sim.vcd_decodes.${scenario}
           COMMAND python3 ${pictures_dir}/check-vcd-uart.py $<TARGET_FILE:errlog-sim> ${pictures_work} ${file})
endforeach()
# The working UART's bytes exact beside the other's waits that run to their
# bound, each of those one pulse.
add_test(NAME errlog_sim.vcd_decodes.stuck-uart-and-faults
         COMMAND python3 ${pictures_dir}/check-vcd-uart.py $<TARGET_FILE:errlog-sim> ${pictures_work}
                 ${CMAKE_SOURCE_DIR}/docs/examples/stuck-uart-and-faults.json --runs-only)
foreach(scenario default stuck-uart-and-faults)
  set(file "")
  if(NOT scenario STREQUAL "default")
    set(file ${CMAKE_SOURCE_DIR}/docs/examples/${scenario}.json)
  endif()
  add_test(NAME errlog_sim.timeline_renders.${scenario}
           COMMAND python3 ${pictures_dir}/check-timeline-png.py $<TARGET_FILE:errlog-sim> ${pictures_work} ${file})
endforeach()
# docs/timeline.svg is the default run's picture as this build draws it.
add_test(NAME errlog_sim.docs_timeline_current
         COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:errlog-sim>|run|--timeline|${pictures_work}/docs-timeline.svg
                 -DTHEN=${CMAKE_COMMAND}|-E|compare_files|${pictures_work}/docs-timeline.svg|${CMAKE_SOURCE_DIR}/docs/timeline.svg
                 -DEXPECT_STATUS=0 -P ${CMAKE_SOURCE_DIR}/Tests/ExpectRun.cmake)
