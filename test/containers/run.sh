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
# missing, no network to make the base, no containers on this machine.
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
services=()
cleanup() {
  local p
  for p in "${services[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  podman "${store[@]}" system reset -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The base: Debian 12's minbase, made afresh once a day (and for another mirror).
mirror=${KELVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${KELVANE_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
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
podman "${store[@]}" import --quiet "$base" docker.io/library/debian:12 >/dev/null
probe=$(buildah "${store[@]}" from --pull=never docker.io/library/debian:12)
buildah "${store[@]}" run --isolation chroot --network host "$probe" -- true 2>"$work/probe.log" ||
  { cat "$work/probe.log"; skip "buildah cannot run a container on this machine"; }
buildah "${store[@]}" rm "$probe" >/dev/null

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
start done_url                              # tasks complete at once
start slow_url --task-seconds 3600          # tasks outlive any -t here
start broken_url --public-url https://127.0.0.1:1   # complete, but the file server is unreachable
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
# expect STATUS WHAT COMMAND...: COMMAND ends with STATUS; its output is kept in $work/last.log.
expect() {
  local want=$1 what=$2 got=0
  shift 2
  "$@" >"$work/last.log" 2>&1 || got=$?
  [ "$got" -eq "$want" ] || { cat "$work/last.log"; fail "$what: status $got, not $want"; }
  echo "ok: $what (status $got)"
}
has() { grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 lacks: $2"; }; }
lacks() { ! grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 holds: $2"; }; }

step "the release files in a bare debian:12 without the certificate store"
bare=$(new_container)
inside "$bare" sh -ec 'test ! -e /etc/ssl/certs/ca-certificates.crt
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libcurl4 >/dev/null
  test ! -e /etc/ssl/certs/ca-certificates.crt
  cd /share/dist && sha256sum --strict -c SHA256SUMS >/dev/null
  tar -xzf /share/dist/kelvane-*-linux-*.tar.gz -C /opt' >"$work/bare.log" 2>&1 || { cat "$work/bare.log"; fail "unpacking the tarball"; }
tarball_kelvane=(/opt/kelvane-$version-linux-$(dpkg --print-architecture)/bin/kelvane)
expect 16 "-g with no certificate store" inside "$bare" "${tarball_kelvane[@]}" -url "$done_url" -akey ak -g t-1 -o /tmp/g.apk
has "$work/last.log" "error setting certificate file: /etc/ssl/certs/ca-certificates.crt"
expect 0 "protect with SSL_CERT_FILE" inside "$bare" env SSL_CERT_FILE=/share/ca.pem "${tarball_kelvane[@]}" \
  -url "$done_url" -akey ak -skey sk -i /share/app.apk -o /tmp/p.apk -type standard
first_task=$(last_task done_url)
expect 0 "-g with SSL_CERT_FILE" inside "$bare" env SSL_CERT_FILE=/share/ca.pem "${tarball_kelvane[@]}" \
  -url "$done_url" -akey ak -g "$first_task" -o /tmp/g.apk

# action CASE STATUS INPUT=VALUE...: the Action's steps with these inputs, in the container of the
# Action, with the runner's files in /share/out/CASE; they end with STATUS.
action() {
  local name=$1 want=$2 dir=$share/out/$1
  shift 2
  mkdir -p "$dir"
  : >"$dir/output" && : >"$dir/summary" && : >"$dir/env"
  python3 test/containers/render.py action action.yml release-url=file:///share/dist "$@" >"$dir/steps.sh"
  expect "$want" "the Action: $name" inside "$gh" env GITHUB_ACTION_PATH=/share/action GITHUB_OUTPUT="/share/out/$name/output" \
    GITHUB_STEP_SUMMARY="/share/out/$name/summary" GITHUB_ENV="/share/out/$name/env" bash "/share/out/$name/steps.sh"
  cp "$work/last.log" "$dir/log"
  has "$dir/output" "status=$want"
  has "$dir/summary" "| exit status | $want |"
}
# outputs CASE TASK OUTPUT: the Action's outputs task-id and output were these.
outputs() {
  local dir=$share/out/$1
  [ "$(sed -n 's/^task-id=//p' "$dir/output")" = "$2" ] || fail "the Action $1: task-id is not '$2'"
  [ "$(sed -n 's/^output=//p' "$dir/output")" = "$3" ] || fail "the Action $1: output is not '$3'"
  if [ -n "$2" ]; then has "$dir/env" "KELVANE_TASK_ID=$2"; has "$dir/summary" "$2"; fi
}

step "the GitHub Action in a bare debian:12: installs the release, then runs"
gh=$(new_container)
keys=(akey=ak skey=sk ca-file=/share/ca.pem input=/share/app.apk type=standard)
action success 0 "${keys[@]}" url="$done_url" output=/tmp/gh/ok.apk
has "$work/last.log" "kelvane step: fetching kelvane_$version-1_"
outputs success "" /tmp/gh/ok.apk
inside "$gh" sh -c 'dpkg-query -W ca-certificates && test -e /etc/ssl/certs/ca-certificates.crt' >/dev/null ||
  fail "the package did not bring ca-certificates"
action refusal 10 "${keys[@]}" url="$done_url" skey=wrong nocache=true output=/tmp/gh/refused.apk
outputs refusal "" ""
action time-limit 20 "${keys[@]}" url="$slow_url" timeout=5 output=/tmp/gh/slow.apk
outputs time-limit "$(last_task slow_url)" ""
action download 20 "${keys[@]}" url="$broken_url" output=/tmp/gh/broken.apk
outputs download "$(last_task broken_url)" ""
has "$work/last.log" "you can try download it by -g flag and taskID: $(last_task broken_url)"
# The cached task of the success: its file cannot be written to a full device (no upload).
action unwritable 20 "${keys[@]}" url="$done_url" output=/dev/full
outputs unwritable "$first_task" ""
action fetch 0 akey=ak ca-file=/share/ca.pem url="$done_url" task-id="$first_task" output=/tmp/gh/fetched.apk
outputs fetch "$first_task" /tmp/gh/fetched.apk
# A key package: the key goes to the key file, the log shows it masked.
action key 0 akey=ak skey=sk ca-file=/share/ca.pem url="$done_url" type=wbaes output=/tmp/gh/key.zip key-file=/tmp/gh/key.txt
has "$work/last.log" "[INFO] Key=[masked]"
key=$(inside "$gh" cat /tmp/gh/key.txt)
[ -n "$key" ] || fail "the Action wrote no key file"
lacks "$work/last.log" "$key"

step "the private authority in the system's store, as the README says"
inside "$gh" sh -ec 'cp /share/ca.pem /usr/local/share/ca-certificates/kelvane-test.crt && update-ca-certificates' >/dev/null 2>&1
expect 0 "-g with the authority in the store" inside "$gh" kelvane -url "$done_url" -akey ak -g "$first_task" -o /tmp/store.apk
buildah "${store[@]}" rm "$bare" "$gh" >/dev/null

# component CASE STATUS INPUT=VALUE...: the component's job with these inputs, its CI/CD variables
# from ENV (NAME=VALUE words before the inputs, up to --), in /tmp/CASE of the container.
component() {
  local name=$1 want=$2 vars=()
  shift 2
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  mkdir -p "$share/out/gl-$name"
  python3 test/containers/render.py component templates/protect.yml release-url=file:///share/dist "$@" \
    >"$share/out/gl-$name/job.sh"
  expect "$want" "the component: $name" inside "$gl" env "${vars[@]}" GITLAB_CI=true \
    bash -c "mkdir -p /tmp/$name && cd /tmp/$name && bash -e /share/out/gl-$name/job.sh; s=\$?; cp kelvane.env /share/out/gl-$name/ 2>/dev/null; exit \$s"
  cp "$work/last.log" "$share/out/gl-$name/log"
  has "$share/out/gl-$name/kelvane.env" "KELVANE_STATUS=$want"
}
# dotenv CASE TASK: the job's dotenv file names TASK (or no task when empty).
dotenv() {
  local file=$share/out/gl-$1/kelvane.env
  if [ -n "$2" ]; then has "$file" "KELVANE_TASK_ID=$2"; else lacks "$file" "KELVANE_TASK_ID"; fi
}

step "the GitLab component in a bare debian:12: fetches ci-step.sh and the release, then runs"
gl=$(new_container)
# The system's store holds the private authority, as a runner's image would.
inside "$gl" sh -ec 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ca-certificates >/dev/null
  cp /share/ca.pem /usr/local/share/ca-certificates/kelvane-test.crt && update-ca-certificates >/dev/null' >"$work/gl.log" 2>&1 ||
  { cat "$work/gl.log"; fail "preparing the component's container"; }
vars=(KELVANE_AKEY=ak KELVANE_SKEY=sk)
inputs=(input=/share/app.apk type=standard)
component success 0 "${vars[@]}" KELVANE_URL="$done_url" -- "${inputs[@]}" output=ok.apk
has "$work/last.log" "kelvane step: fetching kelvane_$version-1_"
dotenv success ""
component refusal 10 "${vars[@]}" KELVANE_SKEY=wrong KELVANE_URL="$done_url" -- "${inputs[@]}" nocache=true output=no.apk
dotenv refusal ""
component time-limit 20 "${vars[@]}" -- "${inputs[@]}" url="$slow_url" timeout=5 output=slow.apk
dotenv time-limit "$(last_task slow_url)"
component download 20 "${vars[@]}" KELVANE_URL="$broken_url" -- "${inputs[@]}" output=broken.apk
dotenv download "$(last_task broken_url)"
component unwritable 20 "${vars[@]}" KELVANE_URL="$done_url" -- "${inputs[@]}" output=/dev/full
dotenv unwritable "$first_task"
component fetch 0 KELVANE_AKEY=ak KELVANE_URL="$done_url" KELVANE_TASK_ID="$first_task" -- output=fetched.apk
buildah "${store[@]}" rm "$gl" >/dev/null

step "the image (the Dockerfile's prebuilt target, from the release's package): its three jobs"
ctx=$work/context
mkdir -p "$ctx/dist"
cp Dockerfile .dockerignore "$ctx/"
cp "$share"/dist/kelvane_*.deb "$ctx/dist/"
buildah "${store[@]}" bud --isolation chroot --network host --pull=never --target prebuilt -t "localhost/kelvane:$version" \
  "$ctx" >"$work/bud.log" 2>&1 || { tail -n 30 "$work/bud.log"; fail "buildah bud --target prebuilt"; }
img=$(new_container "localhost/kelvane:$version")
entry_text=$(buildah "${store[@]}" inspect --format '{{.OCIv1.Config.Entrypoint}}' "$img")  # [word ...]
read -r -a entry <<<"${entry_text//[\[\]]/}"
[ "${entry[*]}" = kelvane ] || fail "the image's entry point is '${entry[*]}'"
[ "$(buildah "${store[@]}" inspect --format '{{.OCIv1.Config.WorkingDir}}' "$img")" = /work ] || fail "the image's working directory"
jobs=$work/jobs
mkdir -p "$jobs"
cp "$share/app.apk" "$jobs/"
chown -R 10001 "$jobs"
# docker run -v "$PWD:/work" -e SSL_CERT_FILE=/ca.pem ... IMAGE ARGS: the entry point with ARGS.
run_image() {
  buildah "${store[@]}" run --isolation chroot --network host -v "$jobs:/work" -v "$share/ca.pem:/ca.pem:ro" \
    -e SSL_CERT_FILE=/ca.pem "$img" -- "${entry[@]}" "$@"
}
[ "$(buildah "${store[@]}" run --isolation chroot "$img" -- id -u)" != 0 ] || fail "the image runs as root"
buildah "${store[@]}" run --isolation chroot "$img" -- test -e /etc/ssl/certs/ca-certificates.crt ||
  fail "the image has no certificate store"
expect 0 "the image protects" run_image -url "$done_url" -akey ak -skey sk -i app.apk -o protected/app.apk -type standard
[ -s "$jobs/protected/app.apk" ] || fail "the image's protected file is not in the mounted directory"
expect 0 "the image fetches with -g" run_image -url "$done_url" -akey ak -g "$(last_task done_url)" -o fetched/app.apk
expect 0 "the image obtains a key package" run_image -url "$done_url" -akey ak -skey sk -o key.zip -type wbaes
[ -s "$jobs/key.zip" ] || fail "the image's key archive is not in the mounted directory"
echo "Container checks passed."
