# Sourced by the test scripts: `phase NAME COMMAND...` runs one phase of a script, printing a
# line with the time when it starts and one with how long it took (or that it failed), and notes
# both in the file named by KELVANE_PHASE_LOG, when set, for scripts/test.sh's summary.

# phase NAME COMMAND...: runs COMMAND; ends the script with its status when it fails.
phase() {
  local name=$1 start status=0 secs line
  shift
  start=$(date +%s)
  printf '\n==> %s %s\n' "$(date -u +%H:%M:%S)" "$name"
  "$@" || status=$?
  secs=$(( $(date +%s) - start ))
  line=$(printf '%-44s %3dm %02ds' "$name" $((secs / 60)) $((secs % 60)))
  [ "$status" -eq 0 ] || line="$line  FAILED (status $status)"
  printf '==> %s\n' "$line"
  [ -z "${KELVANE_PHASE_LOG:-}" ] || printf '%s\n' "$line" >>"$KELVANE_PHASE_LOG"
  [ "$status" -eq 0 ] || exit "$status"
}
