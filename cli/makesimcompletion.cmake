# Writes the bash completion of dravion-sim from its --help: every long option, and a file name
# after the options whose value is a <file>. Run at build time: cmake -DSIM=... -DOUT=... -P this.
execute_process(COMMAND ${SIM} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SIM} --help failed: ${result}")
endif()
string(REPLACE "\n" ";" lines "${help}")
set(options "")
set(valued "")
set(files "")
foreach(line IN LISTS lines)
    if(line MATCHES "^  (-[A-Za-z], )?(--[a-z][a-z0-9-]*)( <([^>]*)>)?")
        list(APPEND options ${CMAKE_MATCH_2})
        if(CMAKE_MATCH_3)
            list(APPEND valued ${CMAKE_MATCH_2})
            if(CMAKE_MATCH_4 STREQUAL "file")
                list(APPEND files ${CMAKE_MATCH_2})
            endif()
        endif()
    endif()
endforeach()
list(JOIN options " " options)
list(JOIN valued " | " valued)
list(JOIN files " | " files)
file(WRITE ${OUT} "# Bash completion of dravion-sim, the simulated Dravion reader. Made from its --help when
# it is built.
# shellcheck shell=bash

_dravion_sim()
{
    local cur=\${COMP_WORDS[COMP_CWORD]}
    local prev=\${COMP_WORDS[COMP_CWORD - 1]}
    if [[ \$cur == = ]]; then
        cur=
    elif [[ \$prev == = && COMP_CWORD -ge 2 ]]; then
        prev=\${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case \$prev in
    ${files})
        mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
        compopt -o filenames 2>/dev/null
        return
        ;;
    ${valued})
        return
        ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W \"${options}\" -- \"\$cur\")
}
complete -F _dravion_sim dravion-sim
")
