#!/usr/bin/env bash
# The release files, the GitHub Action, the GitLab component and the container image, run for
# real in bare Debian 12 containers rather than on this host: a debian:12 base made with
# mmdebstrap (minbase, as the official image is; cached for the day under
# /var/cache/kelvane-tests), builds with buildah and containers run with buildah's chroot
# isolation, against local services on this host's loopback over https with a private
# certificate authority. The release files come from the packages of BUILD_DIR (scripts/release.sh
# --build), and the image is built from them (the Dockerfile's prebuilt target): nothing is
# compiled in a container. In one container without the certificate store: the tarball's
# program fails every https:// request, then works with SSL_CERT_FILE. The Action's steps
# (install from the release files, then run) and the component's job, each in a container of its
# own, for a success, a refusal and each cause of status 20 (the time limit, a failed download,
# an output that cannot be written), with a runner's files for outputs, summary and environment.
# Then the private authority added to the system's store as the README says, and the image's three
# jobs run as its own user. Prints SKIPPED and ends with 0 where it cannot run: not root, a tool
# missing, no network to the Debian mirror, no containers on this machine.
# Usage: test/containers/run.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)

skip() { echo "SKIPPED: $*"; exit 0; }
fail() { echo "container check failed: $*" >&2; exit 1; }
step() { printf '==> %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || skip "not root: buildah's chroot isolation needs root"
for tool in mmdebstrap buildah podman python3 openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh --tests installs it)"
done
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed"
[ -x "$build/kelvane-localservice" ] || fail "$build has no kelvane-localservice"

work=$(mktemp -d)
store=(--root "$work/storage" --runroot "$work/run")
services=() pids=()
# stop_tree PID: stops the process PID and every process it started, children first, and waits
# for them (a group's buildah runs go on after their shell is gone otherwise).
stop_tree() {
  local p=$1 c i
  for c in $(pgrep -P "$p"); do stop_tree "$c"; done
  kill "$p" 2>/dev/null || return 0
  for i in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
}
cleanup() {
  local p m
  for p in "${pids[@]}" "${services[@]}"; do stop_tree "$p"; wait "$p" 2>/dev/null || true; done
  podman "${store[@]}" system reset -f >/dev/null 2>&1 || true
  # What a stopped build or run may have left mounted below the scratch directory.
  for m in $(findmnt -rn -o TARGET | grep "^$work/" | sort -r); do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Stopped from outside (scripts/test.sh when a phase beside it failed): clean up all the same.
trap 'exit 143' INT TERM

# The base: Debian 12's minbase, made afresh once a day (and for another mirror).
mirror=${KELVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${KELVANE_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
# The containers fetch their packages from the mirror too: without it there is nothing to run.
curl -fsS -o /dev/null --max-time 20 "$mirror/dists/bookworm/InRelease" 2>"$work/mirror.log" ||
  skip "the Debian mirror $mirror cannot be reached (no network?): $(cat "$work/mirror.log")"
cache=/var/cache/kelvane-tests
key="$(date -u +%Y%m%d)-$(printf '%s %s' "$mirror" "$security" | sha256sum | cut -c1-12)"
base=$cache/debian12-minbase-$key.tar
if [ ! -s "$base" ]; then
  step "mmdebstrap --variant=minbase bookworm from $mirror"
  mkdir -p "$cache"
  rm -f "$cache"/debian12-minbase-*.tar
  # Made under another name ending in .tar (mmdebstrap's output format), then put in place.
  timeout 900 mmdebstrap --variant=minbase --quiet bookworm "$base.$$.part.tar" "deb $mirror bookworm main" \
    "deb $mirror bookworm-updates main" "deb $security bookworm-security main" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 5 "$work/mmdebstrap.log"; rm -rf "$base.$$.part.tar"; skip "mmdebstrap could not make the debian:12 base from $mirror (no network?)"; }
  mv "$base.$$.part.tar" "$base"
fi
# Imported while the release files, the certificates and the services are made.
podman "${store[@]}" import --quiet "$base" docker.io/library/debian:12 >"$work/import.log" 2>&1 &
importing=$!

# The release files, from the packages of the build.
share=$work/share
mkdir -p "$share/action/scripts" "$share/out"
chmod 755 "$work" "$share"
bash scripts/release.sh --build "$build" --out "$share/dist" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "scripts/release.sh --build"; }
version=$(sed -n 's/^set(KELVANE_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
# What a runner checks out of the action.
cp action.yml CMakeLists.txt "$share/action/"
cp scripts/ci-step.sh "$share/action/scripts/"

# A private certificate authority and the services' certificate for 127.0.0.1.
(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "$share/ca.pem" -days 2 \
    -subj /CN=kelvane-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >srv.ext &&
  openssl x509 -req -in srv.csr -CA "$share/ca.pem" -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext) \
  >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "making the test certificates"; }
head -c 300000 /dev/urandom >"$share/app.apk"

# start NAME ARGS...: a local service over https; its address in the variable NAME.
start() {
  local name=$1 i
  shift
  "$build/kelvane-localservice" --tls-cert "$work/srv.pem" --tls-key "$work/srv.key" --account ak:sk "$@" \
    >"$work/$name.addr" 2>"$work/$name.log" &
  services+=($!)
  for i in $(seq 100); do grep -q 'listening on' "$work/$name.log" && break; sleep 0.1; done
  # The address it listens on: the one it serves may be another (--public-url).
  printf -v "$name" 'https://%s' "$(sed -n 's/.*listening on \([^,]*\),.*/\1/p' "$work/$name.log")"
  case ${!name} in https://127.0.0.1:*) ;; *) cat "$work/$name.log"; fail "the $name service did not start" ;; esac
}
# Each group of checks below has services of its own, so that the task a service made last is
# that group's: done_* complete tasks at once, slow_* never within -t, broken_* complete them
# but name a file server that cannot be reached.
for g in a b c d; do start "done_$g"; done
for g in a b; do
  start "slow_$g" --task-seconds 3600
  start "broken_$g" --public-url https://127.0.0.1:1
done
wait "$importing" || { cat "$work/import.log"; fail "podman import of the base"; }
probe=$(buildah "${store[@]}" from --pull=never docker.io/library/debian:12)
buildah "${store[@]}" run --isolation chroot --network host "$probe" -- true 2>"$work/probe.log" ||
  { cat "$work/probe.log"; skip "buildah cannot run a container on this machine"; }
buildah "${store[@]}" rm "$probe" >/dev/null

# last_task NAME: the ID of the last task the service NAME made.
last_task() { sed -n 's/.*POST \/api\/v5\/apk .* task \([^ ]*\) .*/\1/p' "$work/$1.log" | tail -n 1; }

# new_container: a fresh debian:12 container's name.
new_container() { buildah "${store[@]}" from --pull=never "${1:-docker.io/library/debian:12}"; }
# inside C ARGS...: runs ARGS in the container C, with the shared directory at /share.
inside() {
  local c=$1
  shift
  buildah "${store[@]}" run --isolation chroot --network host -v "$share:/share" "$c" -- "$@"
}
# expect STATUS WHAT COMMAND...: COMMAND ends with STATUS; its output is kept in the file $last.
last=$work/last.log
expect() {
  local want=$1 what=$2 got=0
  shift 2
  "$@" >"$last" 2>&1 || got=$?
  [ "$got" -eq "$want" ] || { cat "$last"; fail "$what: status $got, not $want"; }
  echo "ok: $what (status $got)"
}
has() { grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 lacks: $2"; }; }
lacks() { ! grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 holds: $2"; }; }

# action CASE STATUS INPUT=VALUE...: the Action's steps with these inputs, in the container $gh,
# with the runner's files and the log in /share/out/CASE; they end with STATUS.
action() {
  local name=$1 want=$2 dir=$share/out/$1
  local last=$dir/log
  shift 2
  mkdir -p "$dir"
  : >"$dir/output" && : >"$dir/summary" && : >"$dir/env"
  python3 test/containers/render.py action action.yml release-url=file:///share/dist "$@" >"$dir/steps.sh"
  expect "$want" "the Action: $name" inside "$gh" env GITHUB_ACTION_PATH=/share/action GITHUB_OUTPUT="/share/out/$name/output" \
    GITHUB_STEP_SUMMARY="/share/out/$name/summary" GITHUB_ENV="/share/out/$name/env" bash "/share/out/$name/steps.sh"
  has "$dir/output" "status=$want"
  has "$dir/summary" "| exit status | $want |"
}
# outputs CASE TASK OUTPUT: the Action's outputs task-id and output were these.
outputs() {
  local dir=$share/out/$1
  [ "$(sed -n 's/^task-id=//p' "$dir/output")" = "$2" ] || { cat "$dir/output"; fail "the Action $1: task-id is not '$2'"; }
  [ "$(sed -n 's/^output=//p' "$dir/output")" = "$3" ] || { cat "$dir/output"; fail "the Action $1: output is not '$3'"; }
  if [ -n "$2" ]; then has "$dir/env" "KELVANE_TASK_ID=$2"; has "$dir/summary" "$2"; fi
}

# The tarball in a container without a certificate store.
tarball_jobs() {
  step "the release files in a bare debian:12 without the certificate store"
  bare=$(new_container)
  inside "$bare" sh -ec 'test ! -e /etc/ssl/certs/ca-certificates.crt
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libcurl4 >/dev/null
    test ! -e /etc/ssl/certs/ca-certificates.crt
    cd /share/dist && sha256sum --strict -c SHA256SUMS >/dev/null
    tar -xzf /share/dist/kelvane-*-linux-*.tar.gz -C /opt' >"$work/bare.log" 2>&1 || { cat "$work/bare.log"; fail "unpacking the tarball"; }
  local program=/opt/kelvane-$version-linux-$(dpkg --print-architecture)/bin/kelvane
  expect 16 "-g with no certificate store" inside "$bare" "$program" -url "$done_d" -akey ak -g t-1 -o /tmp/g.apk
  has "$last" "error setting certificate file: /etc/ssl/certs/ca-certificates.crt"
  expect 0 "protect with SSL_CERT_FILE" inside "$bare" env SSL_CERT_FILE=/share/ca.pem "$program" \
    -url "$done_d" -akey ak -skey sk -i /share/app.apk -o /tmp/p.apk -type standard
  local task
  task=$(last_task done_d)
  expect 0 "-g with SSL_CERT_FILE" inside "$bare" env SSL_CERT_FILE=/share/ca.pem "$program" \
    -url "$done_d" -akey ak -g "$task" -o /tmp/g.apk
  buildah "${store[@]}" rm "$bare" >/dev/null
}

# The Action: installs the release, then runs.
action_jobs() {

  step "the GitHub Action in a bare debian:12: installs the release, then runs"
  gh=$(new_container)
  local keys=(akey=ak skey=sk ca-file=/share/ca.pem input=/share/app.apk type=standard) waiting
  action success 0 "${keys[@]}" url="$done_a" output=/tmp/gh/ok.apk
  has "$share/out/success/log" "kelvane step: fetching kelvane_$version-1_"
  outputs success "" /tmp/gh/ok.apk
  local task
  task=$(last_task done_a)
  inside "$gh" sh -c 'dpkg-query -W ca-certificates && test -e /etc/ssl/certs/ca-certificates.crt' >/dev/null ||
    fail "the package did not bring ca-certificates"
  # The time limit's case waits -t out meanwhile.
  action time-limit 20 "${keys[@]}" url="$slow_a" timeout=5 output=/tmp/gh/slow.apk &
  waiting=$!
  action refusal 10 "${keys[@]}" url="$done_a" skey=wrong nocache=true output=/tmp/gh/refused.apk
  outputs refusal "" ""
  action download 20 "${keys[@]}" url="$broken_a" output=/tmp/gh/broken.apk
  outputs download "$(last_task broken_a)" ""
  has "$share/out/download/log" "you can try download it by -g flag and taskID: $(last_task broken_a)"
  # The cached task of the success: its file cannot be written to a full device (no upload).
  action unwritable 20 "${keys[@]}" url="$done_a" output=/dev/full
  outputs unwritable "$task" ""
  action fetch 0 akey=ak ca-file=/share/ca.pem url="$done_a" task-id="$task" output=/tmp/gh/fetched.apk
  outputs fetch "$task" /tmp/gh/fetched.apk
  # A key package: the key goes to the key file, the log shows it masked.
  action key 0 akey=ak skey=sk ca-file=/share/ca.pem url="$done_a" type=wbaes output=/tmp/gh/key.zip \
    key-file=/share/out/key/key.txt
  has "$share/out/key/log" "[INFO] Key=[masked]"
  local key
  key=$(cat "$share/out/key/key.txt")
  [ -n "$key" ] || fail "the Action wrote no key file"
  lacks "$share/out/key/log" "$key"
  wait "$waiting" || fail "the Action's time limit case"
  outputs time-limit "$(last_task slow_a)" ""

  step "the private authority in the system's store, as the README says"
  inside "$gh" sh -ec 'cp /share/ca.pem /usr/local/share/ca-certificates/kelvane-test.crt && update-ca-certificates' >/dev/null 2>&1
  expect 0 "-g with the authority in the store" inside "$gh" kelvane -url "$done_a" -akey ak -g "$task" -o /tmp/store.apk
  buildah "${store[@]}" rm "$gh" >/dev/null
}

# component CASE STATUS NAME=VALUE... -- INPUT=VALUE...: the component's job with these inputs and
# CI/CD variables, in /tmp/CASE of the container $gl; it ends with STATUS. Its log and dotenv file
# are kept in /share/out/gl-CASE.
component() {
  local name=$1 want=$2 vars=() dir=$share/out/gl-$1
  local last=$dir/log
  shift 2
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  mkdir -p "$dir"
  python3 test/containers/render.py component templates/protect.yml release-url=file:///share/dist "$@" >"$dir/job.sh"
  expect "$want" "the component: $name" inside "$gl" env "${vars[@]}" GITLAB_CI=true \
    bash -c "mkdir -p /tmp/$name && cd /tmp/$name && bash -e /share/out/gl-$name/job.sh; s=\$?; cp kelvane.env /share/out/gl-$name/ 2>/dev/null; exit \$s"
  has "$dir/kelvane.env" "KELVANE_STATUS=$want"
}
# dotenv CASE TASK: the job's dotenv file names TASK (or no task when empty).
dotenv() {
  local file=$share/out/gl-$1/kelvane.env
  if [ -n "$2" ]; then has "$file" "KELVANE_TASK_ID=$2"; else lacks "$file" "KELVANE_TASK_ID"; fi
}

# The component's job: fetches ci-step.sh and the release, then runs.
component_jobs() {
  step "the GitLab component in a bare debian:12: fetches ci-step.sh and the release, then runs"
  gl=$(new_container)
  local vars=(KELVANE_AKEY=ak KELVANE_SKEY=sk) inputs=(input=/share/app.apk type=standard ca-file=/share/ca.pem) waiting task
  component success 0 "${vars[@]}" KELVANE_URL="$done_b" -- "${inputs[@]}" output=ok.apk
  has "$share/out/gl-success/log" "kelvane step: fetching kelvane_$version-1_"
  dotenv success ""
  task=$(last_task done_b)
  component time-limit 20 "${vars[@]}" -- "${inputs[@]}" url="$slow_b" timeout=5 output=slow.apk &
  waiting=$!
  component refusal 10 "${vars[@]}" KELVANE_SKEY=wrong KELVANE_URL="$done_b" -- "${inputs[@]}" nocache=true output=no.apk
  dotenv refusal ""
  component download 20 "${vars[@]}" KELVANE_URL="$broken_b" -- "${inputs[@]}" output=broken.apk
  dotenv download "$(last_task broken_b)"
  component unwritable 20 "${vars[@]}" KELVANE_URL="$done_b" -- "${inputs[@]}" output=/dev/full
  dotenv unwritable "$task"
  component fetch 0 KELVANE_AKEY=ak KELVANE_URL="$done_b" KELVANE_TASK_ID="$task" -- ca-file=/share/ca.pem output=fetched.apk
  wait "$waiting" || fail "the component's time limit case"
  dotenv time-limit "$(last_task slow_b)"
  buildah "${store[@]}" rm "$gl" >/dev/null
}

# The image (the Dockerfile's prebuilt target, from the release's package): its three jobs, run
# as docker run -v "$PWD:/work" -e SSL_CERT_FILE=/ca.pem IMAGE ARGS would.
image_jobs() {
  step "the image (the Dockerfile's prebuilt target, from the release's package): its three jobs"
  local ctx=$work/context jobs=$work/jobs entry_text entry
  mkdir -p "$ctx/dist" "$jobs"
  cp Dockerfile .dockerignore "$ctx/"
  cp "$share"/dist/kelvane_*.deb "$ctx/dist/"
  buildah "${store[@]}" bud --isolation chroot --network host --pull=never --target prebuilt -t "localhost/kelvane:$version" \
    "$ctx" >"$work/bud.log" 2>&1 || { tail -n 30 "$work/bud.log"; fail "buildah bud --target prebuilt"; }
  img=$(new_container "localhost/kelvane:$version")
  entry_text=$(buildah "${store[@]}" inspect --format '{{.OCIv1.Config.Entrypoint}}' "$img")  # [word ...]
  read -r -a entry <<<"${entry_text//[\[\]]/}"
  [ "${entry[*]}" = kelvane ] || fail "the image's entry point is '${entry[*]}'"
  [ "$(buildah "${store[@]}" inspect --format '{{.OCIv1.Config.WorkingDir}}' "$img")" = /work ] || fail "the image's working directory"
  cp "$share/app.apk" "$jobs/"
  chown -R 10001 "$jobs"
  run_image() {
    buildah "${store[@]}" run --isolation chroot --network host -v "$jobs:/work" -v "$share/ca.pem:/ca.pem:ro" \
      -e SSL_CERT_FILE=/ca.pem "$img" -- "${entry[@]}" "$@"
  }
  [ "$(buildah "${store[@]}" run --isolation chroot "$img" -- id -u)" != 0 ] || fail "the image runs as root"
  buildah "${store[@]}" run --isolation chroot "$img" -- test -e /etc/ssl/certs/ca-certificates.crt ||
    fail "the image has no certificate store"
  expect 0 "the image protects" run_image -url "$done_c" -akey ak -skey sk -i app.apk -o protected/app.apk -type standard
  [ -s "$jobs/protected/app.apk" ] || fail "the image's protected file is not in the mounted directory"
  expect 0 "the image fetches with -g" run_image -url "$done_c" -akey ak -g "$(last_task done_c)" -o fetched/app.apk
  expect 0 "the image obtains a key package" run_image -url "$done_c" -akey ak -skey sk -o key.zip -type wbaes
  [ -s "$jobs/key.zip" ] || fail "the image's key archive is not in the mounted directory"
  buildah "${store[@]}" rm "$img" >/dev/null
}

# The four groups run side by side (they mostly wait on apt, the services and -t); each one's
# lines are shown once it ended, and any failure fails the whole.
groups=(tarball_jobs action_jobs component_jobs image_jobs)
for g in "${groups[@]}"; do
  (last=$work/$g.last "$g") >"$work/$g.out" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!groups[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  cat "$work/${groups[$i]}.out"
  [ "$status" -eq 0 ] || failed=1
done
[ "$failed" -eq 0 ] || fail "see above"
echo "Container checks passed."
