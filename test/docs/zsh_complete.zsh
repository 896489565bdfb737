# zsh -f zsh_complete.zsh FUNCTION_DIR LINE...: types each LINE into an interactive zsh (a
# pseudo-terminal through zsh/zpty) with the completions of FUNCTION_DIR loaded and presses Tab;
# prints each word the completion offered, one a line, as it would stand in the line, and "--"
# after each LINE's words.
zmodload zsh/zpty || exit 1
zpty shell zsh -f -i
# The shell under test prints the offered words between markers and runs nothing.
zpty -w shell 'PS1="" PROMPT="" RPROMPT=""; unsetopt zle_bracketed_paste 2>/dev/null'
zpty -w shell "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell 'compadd() {
  [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]] && { builtin compadd "$@"; return; }
  local -a __hits
  builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "HIT:$IPREFIX$h"; done
  builtin compadd "$@"
}'
zpty -w shell 'zstyle ":completion:*" insert-tab false; zstyle ":completion:*" list-prompt ""'
# comppostfuncs is emptied after each completion: Tab sets it again each time.
zpty -w shell 'finish() { print -r -- "HIT-END" }'
zpty -w shell 'complete-marked() { comppostfuncs=(finish); zle complete-word }; zle -N complete-marked'
zpty -w shell 'bindkey "^I" complete-marked; bindkey "^U" kill-whole-line; print -r -- HIT-READY'
# Wait until the set-up has run, then type each line, press Tab and clear the line again.
local line
while zpty -r shell line; do [[ $line == HIT-READY* ]] && break; done
shift
for typed in "$@"; do
  zpty -w -n shell "$typed"$'\t'
  while zpty -r shell line; do
    line=${line%$'\r'*}
    [[ $line == *HIT-END* ]] && break
    [[ $line == *HIT:* ]] && print -r -- ${line#*HIT:}
  done
  print -r -- --
  zpty -w -n shell $'\C-u'
done
zpty -d shell
