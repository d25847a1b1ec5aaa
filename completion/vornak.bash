# bash completion for vornak and vornak-sim
# (installed as both names in /usr/share/bash-completion/completions).

# The actions each long option goes with (none named: every action).
_vornak_option_actions()
{
    case $1 in
    --help | --version | --ids= | --device=) echo "" ;;
    --decode | --json) echo "/r /hr" ;;
    --expect-boards= | --gang) echo "/w /hw" ;;
    --dry-run) echo "/w /hw /c /nodeid /vid /svid /l" ;;
    --keep-copy) echo "/c /nodeid /vid /svid /l" ;;
    esac
}

# The words of vornak's own command line, from word $1 of COMP_WORDS to the
# current one.  Options are case-insensitive; the lower-case forms are offered.
# With $2 set the current word is the first one of vornak-sim's, where a long
# option would be the simulator's: none is offered there.
_vornak_args()
{
    local first=$1 sim_first=${2:-} cur=${COMP_WORDS[COMP_CWORD]}
    local actions="/r /w /c /d /l /nodeid /vid /svid /a /hr /hw"
    local longs="--ids= --device= --help --version --decode --json --expect-boards= --dry-run --keep-copy --gang"
    local action="" i word values=0 given=" "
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
        --*=*) given+="${word%%=*}= " ;;
        --*) given+="$word " ;;
        esac
    done
    # Hexadecimal values follow /c, /nodeid, /vid and /svid: nothing to offer.
    ((values > 0)) && return

    # The actions the long options given so far allow (a production write
    # is also the default when none is given).
    local allowed=" $actions " o with a
    for o in $given; do
        with=$(_vornak_option_actions "$o")
        [[ -z $with ]] && continue
        local keep=" "
        for a in $with; do [[ $allowed == *" $a "* ]] && keep+="$a "; done
        allowed=$keep
    done
    local offer="" chosen=${action:-}
    if [[ -z $chosen ]]; then
        for a in $actions; do [[ $allowed == *" $a "* ]] && offer+=" $a"; done
        offer+=" /cb /h /?"
    else
        offer="/cb"
        allowed=" $chosen "
    fi
    # The long options not given yet (--ids= and --device= repeat) that go
    # with an action still allowed.
    if [[ -z $sim_first ]]; then
        for o in $longs; do
            [[ $o != --ids= && $o != --device= && $given == *" $o "* ]] && continue
            [[ -n $chosen && ($o == --help || $o == --version) ]] && continue
            # Pairs that exclude each other.
            case $o in
            --decode) [[ $given == *" --json "* ]] && continue ;;
            --json) [[ $given == *" --decode "* ]] && continue ;;
            --dry-run) [[ $given == *" --keep-copy "* || $given == *" --gang "* ]] && continue ;;
            --keep-copy) [[ $given == *" --dry-run "* ]] && continue ;;
            --gang) [[ $given == *" --dry-run "* ]] && continue ;;
            esac
            with=$(_vornak_option_actions "$o")
            if [[ -z $with ]]; then
                offer+=" $o"
                continue
            fi
            # With no action named, /w is the one taken.
            [[ -z $chosen && $given == " " && $o != --expect-boards= && $o != --dry-run ]] && continue
            for a in $with; do
                if [[ $allowed == *" $a "* ]]; then
                    offer+=" $o"
                    break
                fi
            done
        done
    fi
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
    # The first word of all is the simulator's when it is a long option.
    if ((own && i == COMP_CWORD)); then
        _vornak_args "$i" first
    else
        _vornak_args "$i"
    fi
}
complete -F _vornak_sim vornak-sim
