# Sourced by the test scripts: `phase NAME COMMAND...` runs one phase of a script, printing a
# line with the time when it starts and one with how long it took (or that it failed), and notes
# both in the file named by KELVANE_PHASE_LOG, when set, for scripts/test.sh's summary;
# `at_once PER_CORE GIB_EACH` says how many tests or compiles to run at once.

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

# at_once PER_CORE GIB_EACH: how many to run at once, PER_CORE per core, when each may need
# GIB_EACH GiB of memory (a decimal): no more than 16, nor than the available memory holds, nor
# fewer than 1.
at_once() {
  local n=$(( $1 * $(nproc) )) mem
  mem=$(awk -v each="$2" '/^MemAvailable:/ {print int($2 / (each * 1048576))}' /proc/meminfo)
  [ "$n" -le 16 ] || n=16
  [ "$n" -le "${mem:-1}" ] || n=${mem:-1}
  [ "$n" -ge 1 ] || n=1
  echo "$n"
}
