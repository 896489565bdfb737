#!/usr/bin/env bash
# Sets everything up and runs kelvane end to end on this machine: starts the local protection
# service with a demo account, protects a small sample APK, fetches the same task again by its
# ID, obtains a white-box key package, shows what was saved, and stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { printf '\n==> %s\n' "$*"; }

step "Installing the Debian packages the build needs (when any is missing)"
bash scripts/setup.sh
step "Configuring the build in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The two programs are all that is installed: `cmake --install build` works after this.
step "Building kelvane and kelvane-localservice (a few minutes the first time)"
cmake --build build -j"$(nproc)" --target kelvane kelvane-localservice

work=$(mktemp -d)
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

akey="demo-access-key"
skey="demo-secret-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"   # a fresh secret for each demo

step "Starting the local protection service"
mkfifo "$work/addr"
"$root/build/kelvane-localservice" --account "$akey:$skey" --key-polls 1 --task-seconds 6 \
  >"$work/addr" 2>"$work/service.log" &
svc_pid=$!
read -r url <"$work/addr"
echo "service at $url"

step "Making a sample APK (a zip archive)"
mkdir -p "$work/sample/assets"
printf '<manifest package="example.demo"/>\n' >"$work/sample/AndroidManifest.xml"
head -c 65536 /dev/urandom >"$work/sample/classes.dex"
printf 'hello from the demo\n' >"$work/sample/assets/readme.txt"
(cd "$work/sample" && cmake -E tar cf "$work/sample.apk" --format=zip AndroidManifest.xml classes.dex assets)
ls -l "$work/sample.apk"

kelvane() { "$root/build/kelvane" -url "$url" -akey "$akey" "$@"; }

step "Protecting it: kelvane -v -akey $akey -skey **** -i sample.apk -o out/protected.apk -type standard"
kelvane -skey "$skey" -v -i "$work/sample.apk" -o "$work/out/protected.apk" -type standard 2>&1 | tee "$work/protect.log"
task=$(sed -n 's/.*\[DEBUG\] TaskId is \(.*\)$/\1/p' "$work/protect.log" | tail -n 1)
[ -n "$task" ] || { echo "no task ID in the log" >&2; exit 1; }

step "Protecting it again: the service has a cached result, nothing is uploaded"
kelvane -skey "$skey" -i "$work/sample.apk" -o "$work/out/cached.apk" -type standard

step "Fetching the same task by its ID: kelvane -akey $akey -g $task -o out/again.apk"
kelvane -g "$task" -o "$work/out/again.apk"

step "Obtaining a white-box AES key package: kelvane -akey $akey -skey **** -o out/key.zip -type wbaes"
kelvane -skey "$skey" -o "$work/out/key.zip" -type wbaes

step "What was saved"
(cd "$work/out" && md5sum ./*)
echo
unzip -l "$work/out/protected.apk"
cmp -s "$work/out/protected.apk" "$work/out/again.apk" && echo "again.apk is the same protected file"
cmp -s "$work/out/protected.apk" "$work/out/cached.apk" && echo "cached.apk is the same protected file"

step "Stopping the service"
kill "$svc_pid"
wait "$svc_pid" || true
svc_pid=""
grep -q -- "$skey" "$work/service.log" "$work/protect.log" && { echo "secret key leaked" >&2; exit 1; }
# The scratch directory goes when the demo ends; the request log is kept in the build directory.
cp "$work/service.log" "$root/build/demo-service.log"
grep -c . "$root/build/demo-service.log" | xargs printf '%s lines in the service request log, the last ones:\n'
tail -n 6 "$root/build/demo-service.log"
echo "(all of it in build/demo-service.log)"
echo "Demo finished."
