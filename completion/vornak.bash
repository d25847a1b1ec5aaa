# bash completion for vornak and vornak-sim
# (installed as both names in /usr/share/bash-completion/completions).

# The words of vornak's own command line, from word $1 of COMP_WORDS to the
# current one.  Options are case-insensitive; the lower-case forms are offered.
_vornak_args()
{
    local first=$1 cur=${COMP_WORDS[COMP_CWORD]}
    local actions="/r /w /c /d /l /nodeid /vid /svid /a /hr /hw"
    local action="" i word values=0
    for ((i = first; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == /* ]] && word=${word,,}
        if ((values > 0)); then
            ((values--))
            continue
        fi
        case $word in
        /c | /vid | /svid) action=$word values=2 ;;
        /nodeid) action=$word values=1 ;;
        /r | /w | /d | /l | /a | /hr | /hw) action=$word ;;
        /h | /\?) return ;;
        esac
    done
    # Hexadecimal values follow /c, /nodeid, /vid and /svid: nothing to offer.
    ((values > 0)) && return

    # The long options: those of every action, then those of the action
    # chosen (--decode and --json with a read, --expect-boards= and
    # --dry-run with a production write, which is also the default).
    local long="--ids= --device="
    case $action in
    "") long+=" --help --version --expect-boards= --dry-run" ;;
    /r | /hr) long+=" --decode --json" ;;
    /w | /hw) long+=" --expect-boards= --dry-run" ;;
    esac
    local offer="/cb $long"
    [[ -z $action ]] && offer="$actions /cb /h /? $long"
    local w
    COMPREPLY=()
    for w in $offer; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
    # A word that ends in "=" waits for its value.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}

_vornak()
{
    _vornak_args 1
}
complete -F _vornak vornak

_vornak_sim()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
    --machine | --trace)
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    esac
    # The simulator's options come first; the first other word, or the word
    # after a lone --, begins vornak's command line.
    local i=1 own=1
    while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
        --) ((i++)); own=0; break ;;
        --machine | --trace) ((i += 2)) ;;
        --*) ((i++)) ;;
        *) break ;;
        esac
    done
    if ((own && i == COMP_CWORD)) && [[ $cur == -* ]]; then
        local w
        COMPREPLY=()
        for w in --machine --trace --no-save --help --version --; do
            [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
        done
        return
    fi
    ((i > COMP_CWORD)) && i=$COMP_CWORD
    _vornak_args "$i"
}
complete -F _vornak_sim vornak-sim
