# Run by cpack once the files to pack are staged: the programs lose the compiler's notes
# (.comment, .note), which a program does not need at run time, as Debian's own packages do.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(file MATCHES "/bin/[^/]+$" AND NOT IS_SYMLINK "${file}")
        execute_process(COMMAND "${CPACK_DRAVION_STRIP}" --remove-section=.comment
                                --remove-section=.note "${file}"
                        RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${CPACK_DRAVION_STRIP} failed on ${file}")
        endif()
    endif()
endforeach()
