# Sourced by the test scripts: `phase NAME COMMAND...` runs one phase of a script, printing a
# line with the time when it starts and one with how long it took (or that it failed), and notes
# both in the file named by KELVANE_PHASE_LOG, when set, for scripts/test.sh's summary;
# `phase_begin`/`phase_end` run one phase beside the others; `at_once PER_CORE GIB_EACH` says
# how many tests or compiles to run at once.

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

# phase_begin NAME COMMAND...: starts COMMAND as a phase beside the phases that follow, for one
# that mostly waits (on the network, on servers); its lines are kept until phase_end, which
# shows them and notes its time as phase does (and SKIPPED when a line of it starts so). One at
# a time.
phase_begin() {
  phase_name=$1
  shift
  phase_started=$(date +%s)
  phase_out=$(mktemp)
  printf '\n==> %s %s: started beside the next phases; its lines follow when it ends\n' "$(date -u +%H:%M:%S)" "$phase_name"
  # Its time is its own, to when it ended, not to when phase_end is reached.
  ( status=0; "$@" || status=$?; date +%s >"$phase_out.end"; exit "$status" ) >"$phase_out" 2>&1 &
  phase_pid=$!
}

# phase_end: waits for the phase that phase_begin started; ends the script with its status when
# it failed.
phase_end() {
  local status=0 secs line
  wait "$phase_pid" || status=$?
  phase_pid=""
  secs=$(( $(cat "$phase_out.end" 2>/dev/null || date +%s) - phase_started ))
  printf '\n==> %s %s (started beside the phases above)\n' "$(date -u +%H:%M:%S)" "$phase_name"
  cat "$phase_out"
  line=$(printf '%-44s %3dm %02ds' "$phase_name" $((secs / 60)) $((secs % 60)))
  line="$line  (beside other phases)"
  ! grep -q '^SKIPPED: ' "$phase_out" || line="$line  SKIPPED"
  rm -f "$phase_out" "$phase_out.end"
  [ "$status" -eq 0 ] || line="$line  FAILED (status $status)"
  printf '==> %s\n' "$line"
  [ -z "${KELVANE_PHASE_LOG:-}" ] || printf '%s\n' "$line" >>"$KELVANE_PHASE_LOG"
  [ "$status" -eq 0 ] || exit "$status"
}

# phase_stop: stops the phase that phase_begin started, if it still runs (a script that ends early).
phase_stop() {
  [ -z "${phase_pid:-}" ] || { kill "$phase_pid" 2>/dev/null; wait "$phase_pid" 2>/dev/null; rm -f "$phase_out" "$phase_out.end"; } || true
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
