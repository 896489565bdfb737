#!/usr/bin/env bash
# Measures kelvane against a reference pipeline of standard tools doing the same work, on
# loopback against the local service with tasks ready at once. Prints figures; never fails on them.
#   bash bench/run.sh            # 16 MiB and 256 MiB inputs
#   bash bench/run.sh --large    # also 1 GiB
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
sizes_mib=(16 256)
[ "${1:-}" = "--large" ] && sizes_mib+=(1024)

bash scripts/setup.sh
command -v /usr/bin/time >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y time >/dev/null; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kelvane kelvane-localservice >/dev/null

work=$(mktemp -d)
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

akey=bench-akey
skey=bench-skey
mkfifo "$work/addr"
"$root/build-bench/kelvane-localservice" --account "$akey:$skey" --data-dir "$work/service" \
  >"$work/addr" 2>"$work/service.log" &
svc_pid=$!
read -r url <"$work/addr"

now() { date +%s.%N; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }

# The same work with standard tools: digest, signed multipart upload, status, download, digest.
reference() {
  local in=$1 out=$2 md5 sign reply path want
  md5=$(md5sum "$in" | cut -c1-32)
  sign=$(printf '%s%s%s' "$akey" "$md5" "$skey" | md5sum | cut -c1-32)
  ref_task=$(curl -sS -F "file=@$in;type=application/octet-stream" -F type=standard -F lib= -F "akey=$akey" \
    -F "timestamp=$(date +%s)" -F "sign=$sign" -F shellVersion= -F configID=0 "$url/api/v5/apk?Q=ref0" | field taskId)
  reply=$(curl -sS "$url/api/v5/apk/status?task_id=$ref_task&akey=$akey")
  path=$(printf '%s' "$reply" | field url)
  want=$(printf '%s' "$reply" | field md5)
  curl -sS -o "$out" "$url$path"
  [ "$(md5sum "$out" | cut -c1-32)" = "$want" ]
}

printf '\n%-9s %12s %12s %8s %14s %12s %16s\n' input kelvane_s reference_s ratio kelvane_peak peak/input g_download_peak
for mib in "${sizes_mib[@]}"; do
  in="$work/in-$mib.apk"
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$in"

  # Warm the page cache the same way for both.
  cat "$in" >/dev/null
  t0=$(now)
  reference "$in" "$work/ref-$mib.out"
  t1=$(now)
  rm -f "$work/ref-$mib.out"

  /usr/bin/time -f '%e %M' -o "$work/time" "$root/build-bench/kelvane" -nocache -url "$url" -akey "$akey" \
    -skey "$skey" -i "$in" -o "$work/out-$mib.apk" -type standard 2>"$work/run.log" || {
    cat "$work/run.log"; exit 1; }
  read -r k_wall k_rss <"$work/time"
  rm -f "$work/out-$mib.apk"

  # A -g download of the reference pipeline's task: the download alone.
  /usr/bin/time -f '%e %M' -o "$work/time" "$root/build-bench/kelvane" -url "$url" -akey "$akey" -g "$ref_task" \
    -o "$work/g-$mib.apk" 2>/dev/null
  read -r _ g_kib <"$work/time"
  g_rss=$(awk -v k="$g_kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')
  rm -f "$work/g-$mib.apk" "$in"

  awk -v mib="$mib" -v k="$k_wall" -v r="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v rss="$k_rss" -v g="$g_rss" 'BEGIN {
    printf "%-9s %12.2f %12.2f %8.2f %10.1f MiB %12.2f %16s\n", mib " MiB", k, r, k / r, rss / 1024, rss / 1024 / mib, g }'
done
cat <<'NOTE'

kelvane_s / reference_s: wall time of `kelvane -nocache` and of md5sum + curl -F upload + curl status +
curl -o download + md5sum; ratio target <= 1.15. kelvane_peak: its peak resident memory; the upload
holds the form (one copy of the file) by design, target <= input + 32 MiB. g_download_peak: peak
memory of a `-g` download of the same result, target <= 32 MiB whatever the size.
NOTE
