# The driver's layering (scripts/check-layering.py): its folders' include
# graph has no cycle, an include of a file whose name Sim/ has too says
# which of the two it means, and no two of the driver's objects call each
# other. The third test holds the first check to a folder that reaches up
# into the one that includes it.
set(layering ${CMAKE_SOURCE_DIR}/scripts/check-layering.py)
set(include_dir_options "")
foreach(dir IN LISTS DRIVER_INCLUDES)
  list(APPEND include_dir_options --include-dir ${dir})
endforeach()
add_test(NAME DriverFoldersIncludeNoCycle
         COMMAND python3 ${layering} includes ${CMAKE_SOURCE_DIR} ${DRIVER_FOLDERS} ${include_dir_options}
                 --names-also-in ${CMAKE_SOURCE_DIR}/Sim)
add_test(NAME DriverFilesUseNoPair COMMAND python3 ${layering} uses $<TARGET_FILE:errlog_driver>)
set(fixture ${CMAKE_SOURCE_DIR}/scripts/layering-fixture)
add_test(NAME LayeringCheckFindsAFolderCycle
         COMMAND sh -c "out=$(python3 \"$0\" includes \"$1\" Lower Upper --include-dir \"$1\"); rc=$?; echo \"$out\"
                        [ $rc -eq 1 ] && echo \"$out\" | grep -qx 'the folders include each other: Lower -> Upper -> Lower'"
                 ${layering} ${fixture})
