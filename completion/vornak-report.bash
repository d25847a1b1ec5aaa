# bash completion for vornak-report: its long options once each, the files
# after --output= and --pool=, and station folders.
_vornak_report() {
    local cur=${COMP_WORDS[COMP_CWORD]} word used=" "
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do used+="${word%%=*} "; done
    case "$cur" in
        --output=* | --pool=*)
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -P "${cur%%=*}=" -- "${cur#*=}"))
            compopt -o filenames -o nospace 2>/dev/null
            return ;;
        --now=*)
            COMPREPLY=("--now=$(date +%Y-%m-%dT%H:%M:%S)")
            return ;;
        -*)
            local options=() o
            for o in --csv --now= --output= --pool= --help --version; do
                [[ $used == *" ${o%=} "* ]] || options+=("$o")
            done
            COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
            [[ ${COMPREPLY[0]:-} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
    esac
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
    compopt -o filenames 2>/dev/null
}
complete -F _vornak_report vornak-report
