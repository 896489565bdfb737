#!/usr/bin/env bash
# Times each phase of kelvane beside standard tools doing the same bytes against the same local
# service on loopback: the digest (md5sum), the upload (curl -F of the same form, chunked), the
# download with its check (curl -o + md5sum), and the whole job. Prints figures; never judges them.
#   bash bench/run.sh                 # 64 MiB and 1 GiB inputs, 3 rounds each
#   bash bench/run.sh --large         # also 4 GiB
#   bash bench/run.sh --runs 5        # rounds per size (medians are taken over them)
#   bash bench/run.sh --sizes "16 64" # other sizes, in MiB
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sizes_mib=(64 1024)
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --large) sizes_mib+=(4096) ;;
    --runs) runs=${2:?}; shift ;;
    --sizes) read -r -a sizes_mib <<<"${2:?}"; shift ;;
    *) echo "usage: bash bench/run.sh [--large] [--runs N] [--sizes \"MIB ...\"]" >&2; exit 2 ;;
  esac
  shift
done
for n in "$runs" "${sizes_mib[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "bench: not a positive whole number: $n" >&2; exit 2; }
done

bash scripts/setup.sh
command -v /usr/bin/time >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y time >/dev/null; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kelvane kelvane-localservice >/dev/null
kelvane_bin=$root/build-bench/kelvane

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench-XXXXXX")
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Disk: the input, the service's copies of a round's two uploads, and one download at a time.
largest=$(printf '%s\n' "${sizes_mib[@]}" | sort -n | tail -n 1)
need_kib=$(( (4 * largest + 512) * 1024 ))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "bench: $((need_kib / 1024)) MiB of free disk needed in $work, $((free_kib / 1024)) MiB there" >&2
  exit 1
fi

akey=bench-akey
skey=bench-skey
clk_tck=$(getconf CLK_TCK)

# The service's request log: each line starts with the moment the request arrived, taken by the
# service itself on the monotonic clock; its start line ties that clock to the wall clock, so a
# request's arrival marks the end of a phase of a kelvane job without a reader racing for the CPU.
mkfifo "$work/addr"
"$root/build-bench/kelvane-localservice" --account "$akey:$skey" --data-dir "$work/service" >"$work/addr" \
  2>"$work/service.log" &
svc_pid=$!
read -r url <"$work/addr"
for i in $(seq 100); do
  clock_offset=$(sed -n 's/.*log times are monotonic seconds, \([0-9.]*\) = Unix \([0-9.]*\)$/\1 \2/p' \
    "$work/service.log" | awk '{ printf "%.6f", $2 - $1 }')
  [ -n "$clock_offset" ] && break
  sleep 0.05
done
[ -n "$clock_offset" ] || { echo "bench: no start line from the service" >&2; exit 1; }

field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Appends a figure of this round: name, value.
keep() { echo "$2" >>"$work/fig.$1"; }

# Runs a command under /usr/bin/time; leaves its wall seconds, cpu seconds and peak KiB in
# t_wall, t_cpu, t_kib. Any failure stops the benchmark with the command's output.
timed() {
  local t0 t1
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >"$work/cmd.out" 2>"$work/cmd.err" || {
    echo "bench: failed: $*" >&2; cat "$work/cmd.out" "$work/cmd.err" >&2; exit 1; }
  t1=$EPOCHREALTIME
  t_wall=$(sub "$t0" "$t1")
  read -r u s t_kib <"$work/time"
  t_cpu=$(add "$u" "$s")
}

# Every 20 ms until process $1 ends: time stamp, CPU seconds so far, highest resident KiB so far.
watch_process() {
  local pid=$1 fd k v stat
  exec {fd}<> <(:)
  while read -r -a stat 2>/dev/null <"/proc/$pid/stat"; do
    { while read -r k v _; do
        if [ "$k" = VmHWM: ]; then
          printf '%s %s %s\n' "$EPOCHREALTIME" "$(( (stat[13] + stat[14]) * 100 / clk_tck ))" "$v"
          break
        fi
      done <"/proc/$pid/status"; } 2>/dev/null || break
    read -r -t 0.02 -u "$fd" _ || true
  done
}

# The first service log line after line $1 whose request is "$2 $3": when it arrived, in Unix seconds.
logged_at() {
  local i stamp
  for i in $(seq 200); do
    stamp=$(awk -v n="$1" -v m="$2" -v p="$3" -v o="$clock_offset" \
      'NR > n && $2 == m && $3 == p { printf "%.6f\n", $1 + o; exit }' "$work/service.log")
    [ -n "$stamp" ] && { echo "$stamp"; return; }
    sleep 0.05
  done
  echo "bench: no \"$2 $3\" in the service log" >&2
  exit 1
}

# The last sample of a watched process at or before time $2: "cpu_seconds peak_kib".
sample_at() {
  awk -v t="$2" '$1 <= t { c = $2; m = $3 } END { printf "%.2f %s\n", c / 100, m ? m : 0 }' "$1"
}

# The standard tools' job: digest, cached lookup, signed chunked multipart upload, status query,
# download, digest check. Keeps each phase's wall seconds, cpu seconds and peak memory.
reference_job() {
  local in=$1 shell=$2 t0 md5 sign cpu kib
  t0=$EPOCHREALTIME
  timed md5sum "$in"
  md5=$(cut -c1-32 "$work/cmd.out")
  keep r_digest "$t_wall"; keep r_digest_cpu "$t_cpu"; keep r_digest_kib "$t_kib"
  cpu=$t_cpu; kib=$t_kib
  sign=$(printf '%s%s%s' "$akey" "$md5" "$skey" | md5sum | cut -c1-32)
  timed curl -sS -H 'Content-Type: application/json' --data-binary \
    "{\"akey\":\"$akey\",\"lib\":\"\",\"md5\":\"$md5\",\"shellType\":\"standard\",\"shellVersion\":\"$shell\",\"sign\":\"$sign\",\"timestamp\":\"$(date +%s)\"}" \
    "$url/api/v5/apk/cached"
  grep -q '"data":{}' "$work/cmd.out" || { echo "bench: unexpected cached result" >&2; exit 1; }
  cpu=$(add "$cpu" "$t_cpu"); kib=$(max "$kib" "$t_kib")
  timed curl -sS -H 'Transfer-Encoding: chunked' -H 'Expect:' \
    -F "file=@$in;type=application/octet-stream" -F type=standard -F lib= -F "akey=$akey" \
    -F "timestamp=$(date +%s)" -F "sign=$sign" -F "shellVersion=$shell" -F configID=0 "$url/api/v5/apk?Q=bref"
  ref_task=$(field taskId <"$work/cmd.out")
  [ -n "$ref_task" ] || { echo "bench: upload refused: $(cat "$work/cmd.out")" >&2; exit 1; }
  keep r_upload "$t_wall"; keep r_upload_cpu "$t_cpu"; keep r_upload_kib "$t_kib"
  cpu=$(add "$cpu" "$t_cpu"); kib=$(max "$kib" "$t_kib")
  reference_get "$ref_task" "$in.ref"
  keep r_job "$(sub "$t0" "$EPOCHREALTIME")"
  keep r_job_cpu "$(add "$cpu" "$get_cpu")"; keep r_job_kib "$(max "$kib" "$get_kib")"
}

# The standard tools' download of a task's result: status query, curl -o, md5sum, compare.
reference_get() {
  local task=$1 out=$2 t0 reply path want
  t0=$EPOCHREALTIME
  timed curl -sS "$url/api/v5/apk/status?task_id=$task&akey=$akey"
  get_cpu=$t_cpu; get_kib=$t_kib
  reply=$(cat "$work/cmd.out")
  path=$(printf '%s' "$reply" | field url)
  want=$(printf '%s' "$reply" | field md5)
  timed curl -sS -o "$out" "$url$path"
  get_cpu=$(add "$get_cpu" "$t_cpu"); get_kib=$(max "$get_kib" "$t_kib")
  timed md5sum "$out"
  get_cpu=$(add "$get_cpu" "$t_cpu"); get_kib=$(max "$get_kib" "$t_kib")
  [ "$(cut -c1-32 "$work/cmd.out")" = "$want" ] || { echo "bench: downloaded file does not match" >&2; exit 1; }
  get_wall=$(sub "$t0" "$EPOCHREALTIME")
  rm -f "$out"
}

# kelvane's job with a cached lookup that finds nothing (a shell version no task has), so it
# digests, looks up, uploads, polls and downloads. The digest ends when the lookup arrives at the
# service, the upload when the first status query does; cpu and peak memory are sampled there.
kelvane_job() {
  local in=$1 shell=$2 n0 t0 t1 tpid kpid i t_look t_up
  n0=$(wc -l <"$work/service.log")
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$kelvane_bin" -url "$url" -akey "$akey" -skey "$skey" -i "$in" \
    -o "$in.out" -type standard -shell "$shell" >"$work/cmd.out" 2>"$work/cmd.err" &
  tpid=$!
  kpid=""
  for i in $(seq 500); do
    kpid=$(pgrep -P "$tpid" || true)
    [ -n "$kpid" ] && break
    read -r -t 0.002 _ <> <(:) || true
  done
  : >"$work/samples"
  [ -n "$kpid" ] && watch_process "$kpid" >"$work/samples" &
  local wpid=$!
  # At the lowest priority: on two busy cores the sampling loop would otherwise take CPU time from
  # the job it measures (a tenth of a second in a 1 GiB upload), which the tools' runs never pay.
  # A sample may then come late under load, never with a wrong time.
  renice -n 19 -p "$wpid" >/dev/null 2>&1 || true
  wait "$tpid" || { echo "bench: kelvane failed" >&2; cat "$work/cmd.out" "$work/cmd.err" >&2; exit 1; }
  t1=$EPOCHREALTIME
  wait "$wpid" || true
  t_look=$(logged_at "$n0" POST /api/v5/apk/cached)
  t_up=$(logged_at "$n0" GET /api/v5/apk/status)
  keep k_digest "$(sub "$t0" "$t_look")"
  keep k_upload "$(sub "$t_look" "$t_up")"
  keep k_job "$(sub "$t0" "$t1")"
  read -r c1 m1 < <(sample_at "$work/samples" "$t_look")
  read -r c2 m2 < <(sample_at "$work/samples" "$t_up")
  keep k_digest_cpu "$c1"; keep k_digest_kib "$m1"
  keep k_upload_cpu "$(sub "$c1" "$c2")"; keep k_upload_kib "$m2"
  read -r u s kib <"$work/time"
  keep k_job_cpu "$(add "$u" "$s")"; keep k_job_kib "$kib"
  rm -f "$in.out"
}

# kelvane -g of a task: status query, download, digest check.
kelvane_get() {
  timed "$kelvane_bin" -url "$url" -akey "$akey" -g "$1" -o "$2"
  keep k_get "$t_wall"; keep k_get_cpu "$t_cpu"; keep k_get_kib "$t_kib"
  rm -f "$2"
}

# MD5 speed of OpenSSL on this machine, in MiB/s (its own figure is in 1000s of bytes per second).
openssl_md5=$(openssl speed -evp md5 -bytes 16384 -seconds 3 2>/dev/null |
  awk '$1 == "md5" { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 / 1048576 }')

cpu_model=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
echo
echo "machine: ${cpu_model:-unknown CPU}, $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory," \
  "$(. /etc/os-release && echo "$PRETTY_NAME"), $(curl --version | head -n 1 | cut -d' ' -f1-2)"
echo "kelvane $(git rev-parse --short HEAD 2>/dev/null || echo '(no git)'); load average at start" \
  "$(cut -d' ' -f1-3 /proc/loadavg); $runs rounds per size, tools and kelvane in turn"

for mib in "${sizes_mib[@]}"; do
  rm -f "$work"/fig.*
  in="$work/app-$mib.apk"
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$in"
  cat "$in" >/dev/null  # in the page cache for both
  for round in $(seq "$runs"); do
    # Interleaved, the order swapped each round, so a drift of the machine's speed hits both.
    if [ $((round % 2)) -eq 1 ]; then
      reference_job "$in" "bench-r$round"
      kelvane_job "$in" "bench-k$round"
    else
      kelvane_job "$in" "bench-k$round"
      reference_job "$in" "bench-r$round"
    fi
    # Both download the result of the tools' upload of this round.
    if [ $((round % 2)) -eq 1 ]; then
      kelvane_get "$ref_task" "$in.get"
      reference_get "$ref_task" "$in.get"
    else
      reference_get "$ref_task" "$in.get"
      kelvane_get "$ref_task" "$in.get"
    fi
    keep r_get "$get_wall"; keep r_get_cpu "$get_cpu"; keep r_get_kib "$get_kib"
    rm -rf "$work/service/tasks/"*  # the service's copies of this round's uploads
  done
  rm -f "$in"

  for p in digest upload get job; do
    paste -d' ' "$work/fig.k_$p" "$work/fig.r_$p" | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' >"$work/fig.ratio_$p"
  done
  printf '\n%s MiB input, medians of %s rounds (wall seconds, CPU seconds of the client, highest peak memory)\n' \
    "$mib" "$runs"
  printf '%-9s %9s %8s %6s %9s %8s %11s %11s  %s\n' phase kelvane_s tools_s ratio kelvane_cpu tools_cpu \
    kelvane_peak tools_peak "standard tools"
  for p in digest upload get job; do
    case $p in
      digest) name=digest; tools="md5sum" ;;
      upload) name=upload; tools="curl -F (chunked)" ;;
      get) name=download; tools="curl (status), curl -o, md5sum; kelvane -g" ;;
      job) name=job; tools="all the tools' steps in turn; one kelvane run" ;;
    esac
    printf '%-9s %9.2f %8.2f %6.2f %9.2f %8.2f %7.1f MiB %7.1f MiB  %s\n' "$name" \
      "$(median <"$work/fig.k_$p")" "$(median <"$work/fig.r_$p")" "$(median <"$work/fig.ratio_$p")" \
      "$(median <"$work/fig.k_${p}_cpu")" "$(median <"$work/fig.r_${p}_cpu")" \
      "$(sort -n "$work/fig.k_${p}_kib" | tail -n 1 | awk '{ print $1 / 1024 }')" \
      "$(sort -n "$work/fig.r_${p}_kib" | tail -n 1 | awk '{ print $1 / 1024 }')" "$tools"
  done
  # openssl speed divides by the CPU time it used, so the digests are compared per CPU second too.
  # The MD5 floor is the time one core takes to hash the input: no digest can be faster, and the
  # download cannot be either, as it checks the file's digest.
  awk -v mib="$mib" -v k="$(median <"$work/fig.k_digest")" -v r="$(median <"$work/fig.r_digest")" \
    -v kc="$(median <"$work/fig.k_digest_cpu")" -v rc="$(median <"$work/fig.r_digest_cpu")" \
    -v g="$(median <"$work/fig.k_get")" -v o="$openssl_md5" 'BEGIN {
    printf "digest speed in MiB/s, per wall second / per CPU second: kelvane %.0f / %.0f, md5sum %.0f / %.0f\n", \
      mib / k, (kc > 0 ? mib / kc : 0), mib / r, (rc > 0 ? mib / rc : 0)
    printf "openssl speed -evp md5, 16 KiB blocks: %.0f per CPU second; kelvane at %.0f %% of it\n", \
      o, (kc > 0 && o > 0 ? mib / kc / o * 100 : 0)
    floor = (o > 0 ? mib / o : 0)
    printf "MD5 floor %.2f s: kelvane digest phase %.2f x, kelvane -g %.2f x the floor\n", \
      floor, (floor > 0 ? k / floor : 0), (floor > 0 ? g / floor : 0) }'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat <<'NOTE'

ratio: kelvane / standard tools, the median of the per-round ratios of wall time. Targets: each phase
<= 1.0, the job <= 0.85, kelvane -g <= 1.15 x the MD5 floor, peak memory <= 16 MiB for every kelvane run.
digest: kelvane from its start to the arrival of its cached lookup at the service (read, digest,
connect) beside md5sum of the same file. upload: kelvane from that arrival to the arrival of its first
status query (the lookup's reply, the upload and its reply) beside curl -F of the same seven fields and
file, chunked. download: kelvane -g beside a status query, curl -o and md5sum, both fetching the same
result. job: one whole kelvane run (lookup, upload, status, download, check) beside the tools doing the
same steps. Inputs are random bytes, read from the page cache. The service stamps each request's
arrival itself (monotonic clock). Both sides of a phase talk to the same service, so where the service
is the slower end the wall times meet; the CPU columns show what the client itself spends (user +
system seconds). MD5 floor: the input's size over openssl's MD5 speed per CPU second.
kelvane_cpu, kelvane_peak: for digest and upload sampled every 20 ms from /proc (CPU used in the phase;
highest resident memory reached by its end), for download and job the whole process (/usr/bin/time).
tools_peak: the largest of the tools' processes.
NOTE
