# Bash completion of dravion-sim, the simulated Dravion reader. Its options are those of
# `dravion-sim --help`; tests/tst_simulator_options.cpp holds the two lists together.
# shellcheck shell=bash

_dravion_sim()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]:-}
    local valued=" -a --address -p --port --password-file --login-timeout --seed --interval
        --buffer-limit --prefill --gap --init --close-mid-record --flash-answer-bytes
        --write-result --replay --replay-speed --replay-port --replay-stream "
    valued=${valued//$'\n'/ }

    # The value of an option: after it, or after its "=" (bash splits --option=value into three
    # words).
    local option=
    if [[ $cur == = && $prev == -* ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $valued == *" $prev "* ]]; then
        option=$prev
    fi
    if [[ -n $option ]]; then
        COMPREPLY=()
        case $option in
        --password-file | --replay)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            compopt -o filenames 2>/dev/null
            ;;
        --close-mid-record) mapfile -t COMPREPLY < <(compgen -W "half" -- "$cur") ;;
        --replay-speed) mapfile -t COMPREPLY < <(compgen -W "max" -- "$cur") ;;
        esac
        return
    fi

    # Every argument is an option.
    mapfile -t COMPREPLY < <(compgen -W "--help --help-all --version --address --port
        --password-file --login-timeout --script --seed --interval --buffer-limit --prefill --paced
        --byte-at-a-time --gap --merge --init --close-mid-record --flash-answer-bytes --write-result
        --buffer-record-per-write --silent --replay --replay-speed --replay-port --replay-stream" \
        -- "$cur")
}
complete -F _dravion_sim dravion-sim
