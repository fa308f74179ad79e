# The Wine prefix of the Windows suites: cmake -DWINE64=... -DWINESERVER=... -DPREFIX=...
# -DSTEP=make|shutdown -P VelkWinePrefix.cmake. "make" removes the prefix and lets Wine make a
# new one, before any suite starts; "shutdown" ends that prefix's Wine server (and so whatever
# the suites left running in it) once they are done.
if(STEP STREQUAL "make")
    if(EXISTS ${PREFIX})
        execute_process(COMMAND ${WINESERVER} -k ERROR_QUIET OUTPUT_QUIET)
        file(REMOVE_RECURSE ${PREFIX})
    endif()
    execute_process(COMMAND ${WINE64} wineboot --init RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "wineboot could not make the prefix ${PREFIX}: ${result}")
    endif()
    execute_process(COMMAND ${WINESERVER} -w)
elseif(STEP STREQUAL "shutdown")
    execute_process(COMMAND ${WINESERVER} -k ERROR_QUIET OUTPUT_QUIET)
else()
    message(FATAL_ERROR "STEP must be make or shutdown")
endif()
