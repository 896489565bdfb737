#!/usr/bin/env bash
# Every example of the manual pages pastes into bash and runs. Each EXAMPLES block is taken from
# the built page as a reader copies it, checked with `bash -n`, and run end to end with
# `bash -e` against a local service: kelvane(1)'s examples through a `kelvane` first on PATH that
# adds the service's address, kelvane-localservice(1)'s as they stand (they start their own).
# Usage: examples_test.sh KELVANE KELVANE_LOCALSERVICE PAGE_DIR
set -uo pipefail
kelvane=$(realpath "$1") service=$(realpath "$2") pages=$(realpath "$3")

for tool in openssl timeout; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null; wait "$svc_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# Writes each .EX/.EE block of the roff page $1 to $2/N.sh, with the escapes a reader sees resolved.
extract() {
  mkdir -p "$2"
  awk -v dir="$2" '
    /^\.EX/ { n++; file = dir "/" n ".sh"; printf "" > file; inside = 1; next }
    /^\.EE/ { inside = 0; close(file); next }
    inside { print > file }
  ' "$1"
  sed -i -e 's/\\-/-/g' -e 's/\\(lq/"/g' -e 's/\\(rq/"/g' -e 's/\\&//g' -e 's/\\e/\\/g' "$2"/*.sh
}

# Runs the example $1 in the directory $2 with `bash -e`, at most 30 seconds; whatever it left
# running (a service it started) is stopped with it.
run_example() {
  local example=$1 dir=$2 status=0
  # timeout leads a process group of its own, so the whole group goes when it is done.
  (cd "$dir" && exec timeout -k 5 30 bash -e "$example") >"$example.out" 2>&1 </dev/null &
  local pid=$!
  wait "$pid" || status=$?
  kill -- -"$pid" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    fail "$(basename "$example") of $3 ended with status $status:"
    sed 's/^/    | /' "$example" >&2
    sed 's/^/    > /' "$example.out" >&2
  fi
}

check_page() {
  local page=$1 dir=$work/$1
  extract "$pages/$page.1" "$dir/examples"
  local count
  count=$(find "$dir/examples" -name '*.sh' | wc -l)
  [ "$count" -gt 0 ] || fail "$page(1) has no examples"
  for example in "$dir"/examples/*.sh; do
    # A backslash anywhere but at a line's end is a roff escape left in the text.
    if grep -n '\\.' "$example" >&2; then fail "$(basename "$example") of $page(1) holds an escape"; fi
    # At most 72 columns, with the page's indent of 7 a line fits an 80-column terminal whole,
    # so a copied line is never broken where the terminal wrapped it.
    awk 'length($0) > 72 { print "    " length($0) " columns: " $0; long = 1 } END { exit long }' "$example" >&2 ||
      fail "$(basename "$example") of $page(1) has a line too long for an 80-column terminal"
    bash -n "$example" || fail "$(basename "$example") of $page(1) is not valid bash"
  done
  echo "$page(1): $count examples"
}

# The files the examples name, in the directory they run in.
prepare() {
  mkdir -p "$1"
  head -c 4096 /dev/urandom >"$1/app.apk"
  head -c 4096 /dev/urandom >"$1/lib.aar"
}

# kelvane(1): against a local service with the account AK:SK, the keys in AKEY and SKEY and the ID
# of a finished task in TASK_ID.
check_page kelvane
prepare "$work/kelvane/run"
mkfifo "$work/addr"
"$service" --account AK:SK >"$work/addr" 2>"$work/service.log" &
svc_pid=$!
read -r url <"$work/addr" || { echo "the local service did not start" >&2; cat "$work/service.log" >&2; exit 1; }
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec "%s" -url "%s" "$@"\n' "$kelvane" "$url" >"$work/bin/kelvane"
chmod +x "$work/bin/kelvane"
task=$("$kelvane" -url "$url" -akey AK -skey SK -v -nocache -i "$work/kelvane/run/app.apk" -o "$work/first.apk" 2>&1 |
  sed -n 's/.*\[DEBUG\] TaskId is //p' | tail -n 1)
[ -n "$task" ] || fail "no task ID from a first run"
for example in "$work"/kelvane/examples/*.sh; do
  PATH="$work/bin:$PATH" AKEY=AK SKEY=SK TASK_ID=$task run_example "$example" "$work/kelvane/run" "kelvane(1)"
done
kill "$svc_pid"
wait "$svc_pid" 2>/dev/null
svc_pid=""

# kelvane-localservice(1): each example starts and stops its own service.
check_page kelvane-localservice
for example in "$work"/kelvane-localservice/examples/*.sh; do
  dir=$work/kelvane-localservice/run-$(basename "$example" .sh)
  prepare "$dir"
  PATH="$(dirname "$kelvane"):$(dirname "$service"):$PATH" run_example "$example" "$dir" "kelvane-localservice(1)"
  [ -s "$dir/out/app.apk" ] || fail "$(basename "$example") of kelvane-localservice(1) stored no out/app.apk"
done

[ "$failed" -eq 0 ] || exit 1
echo "All examples paste and run."
