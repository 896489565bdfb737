#!/usr/bin/env bash
# The CI step behind the GitHub Action (action.yml) and the GitLab component
# (templates/protect.yml): installs kelvane from its release files, checking their SHA-256
# digests, and runs one job with its settings taken from the environment, then hands on its exit
# status, the task ID and the output's path (step outputs, a step summary, a dotenv file).
#
#   bash ci-step.sh install   # the release's Debian package, unless kelvane -V shows that version
#   bash ci-step.sh run       # one kelvane job; ends with kelvane's exit status
#
# install reads KELVANE_RELEASE_URL (the directory of the release files; default: the GitHub
# release of KELVANE_RELEASE_REPOSITORY, tag vVERSION) and KELVANE_RELEASE_VERSION (default: the
# version of this script). run reads KELVANE_AKEY, KELVANE_SKEY, KELVANE_URL, KELVANE_INPUT,
# KELVANE_OUTPUT, KELVANE_TYPE, KELVANE_TASK_ID (-g), KELVANE_TIMEOUT (-t),
# KELVANE_UPLOAD_TIMEOUT (-ut), KELVANE_LIB, KELVANE_SHELL_VERSION, KELVANE_CONFIG,
# KELVANE_NOCACHE and KELVANE_DIRECT (true or false), KELVANE_CA_FILE (a PEM file of the
# authorities to trust instead of the system's) and KELVANE_KEY_FILE (where a key package's key
# is written, -type wbaes: the log shows it masked). Empty settings are left out.
# Outputs: status, task-id and output to GITHUB_OUTPUT, a table to GITHUB_STEP_SUMMARY and
# KELVANE_TASK_ID to GITHUB_ENV, where these name files (GitHub Actions); KELVANE_TASK_ID and
# KELVANE_STATUS to the dotenv file KELVANE_DOTENV (GitLab CI) when set.
set -euo pipefail

# Stamped by scripts/release.sh in the released copy; in a checkout, CMakeLists.txt's.
own_version=""
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$own_version" ] && [ -f "$here/../CMakeLists.txt" ]; then
  own_version=$(sed -n 's/^set(KELVANE_VERSION "\([^"]*\)".*/\1/p' "$here/../CMakeLists.txt")
fi

say() { printf 'kelvane step: %s\n' "$*"; }
fail() { printf 'kelvane step: %s\n' "$*" >&2; exit 1; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# install: the client's package from the release files, its digest checked against SHA256SUMS.
install_release() {
  local version=${KELVANE_RELEASE_VERSION:-$own_version} url dir deb arch
  [ -n "$version" ] || fail "no version to install: set KELVANE_RELEASE_VERSION"
  if command -v kelvane >/dev/null && kelvane -V 2>/dev/null | grep -qx "version: $version"; then
    say "kelvane $version is installed already"
    return
  fi
  url=${KELVANE_RELEASE_URL:-}
  # An action checked out by the runner lies in .../_actions/OWNER/REPOSITORY/REF.
  if [ -z "$url" ] && [ -z "${KELVANE_RELEASE_REPOSITORY:-}" ] && [ -n "${GITHUB_ACTION_PATH:-}" ]; then
    KELVANE_RELEASE_REPOSITORY=$(printf '%s\n' "$GITHUB_ACTION_PATH" | sed -n 's|.*/_actions/\([^/]*/[^/]*\)/[^/]*/*$|\1|p')
  fi
  if [ -z "$url" ]; then
    [ -n "${KELVANE_RELEASE_REPOSITORY:-}" ] || fail "set KELVANE_RELEASE_URL or KELVANE_RELEASE_REPOSITORY"
    url="${KELVANE_RELEASE_SERVER:-https://github.com}/$KELVANE_RELEASE_REPOSITORY/releases/download/v$version"
  fi
  command -v apt-get >/dev/null || fail "the release's package needs apt-get (Debian 12 or a system like it)"
  export DEBIAN_FRONTEND=noninteractive
  # Package lists fetched within the hour (by the job's own set-up) are used as they are.
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null)" ] || $sudo apt-get update -qq
  # A bare debian:12 has neither a downloader nor the certificate store that https:// needs.
  if ! command -v curl >/dev/null || [ ! -e /etc/ssl/certs/ca-certificates.crt ]; then
    $sudo apt-get install -y -qq --no-install-recommends curl ca-certificates >/dev/null
  fi
  arch=$(dpkg --print-architecture)
  deb="kelvane_${version}-1_${arch}.deb"
  dir=$(mktemp -d)
  say "fetching $deb and SHA256SUMS from $url"
  curl -fsSL --retry 3 --connect-timeout 30 --max-time 300 -o "$dir/SHA256SUMS" "$url/SHA256SUMS"
  curl -fsSL --retry 3 --connect-timeout 30 --max-time 300 -o "$dir/$deb" "$url/$deb"
  (cd "$dir" && grep -E "^[0-9a-f]{64}  $deb\$" SHA256SUMS | sha256sum -c --strict -) ||
    fail "$deb does not match its SHA-256 digest in SHA256SUMS"
  $sudo apt-get install -y -qq --no-install-recommends "$dir/$deb" >/dev/null
  rm -rf "$dir"
  kelvane -V | sed -n 1p
}

truthy() { case ${1:-} in true | True | TRUE | yes | 1) return 0 ;; *) return 1 ;; esac; }

# kelvane_args: the command line of the job the settings name, one word a line.
kelvane_args() {
  args=()
  [ -z "${KELVANE_URL:-}" ] || args+=(-url "$KELVANE_URL")
  args+=(-akey "${KELVANE_AKEY:-}")
  if [ -n "${KELVANE_TASK_ID:-}" ]; then
    args+=(-g "$KELVANE_TASK_ID")
  else
    args+=(-skey "${KELVANE_SKEY:-}")
    [ -z "${KELVANE_INPUT:-}" ] || args+=(-i "$KELVANE_INPUT")
    [ -z "${KELVANE_TYPE:-}" ] || args+=(-type "$KELVANE_TYPE")
    [ -z "${KELVANE_LIB:-}" ] || args+=(-lib "$KELVANE_LIB")
    [ -z "${KELVANE_SHELL_VERSION:-}" ] || args+=(-shell "$KELVANE_SHELL_VERSION")
    [ -z "${KELVANE_CONFIG:-}" ] || args+=(-config "$KELVANE_CONFIG")
    [ -z "${KELVANE_UPLOAD_TIMEOUT:-}" ] || args+=(-ut "$KELVANE_UPLOAD_TIMEOUT")
    ! truthy "${KELVANE_NOCACHE:-}" || args+=(-nocache)
  fi
  args+=(-o "${KELVANE_OUTPUT:-}")
  [ -z "${KELVANE_TIMEOUT:-}" ] || args+=(-t "$KELVANE_TIMEOUT")
  ! truthy "${KELVANE_DIRECT:-}" || args+=(-direct)
}

# mask_key: the log as it goes by, with a key package's key replaced; the key goes to
# KELVANE_KEY_FILE when set.
mask_key() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *"[INFO] Key="*)
        [ -z "${KELVANE_KEY_FILE:-}" ] || (umask 077 && printf '%s\n' "${line#*\[INFO\] Key=}" >"$KELVANE_KEY_FILE")
        printf '%s\n' "${line%%\[INFO\] Key=*}[INFO] Key=[masked]"
        ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

run_job() {
  local log status=0 task_id
  [ -n "${KELVANE_OUTPUT:-}" ] || fail "no output path: set the output"
  command -v kelvane >/dev/null || fail "kelvane is not installed (run the install step first)"
  kelvane_args
  [ -z "${KELVANE_CA_FILE:-}" ] || export SSL_CERT_FILE="$KELVANE_CA_FILE"
  log=$(mktemp)
  # The log shows live; kelvane's lines (standard error) are kept to find the task ID in.
  kelvane "${args[@]}" 2>&1 | mask_key | tee "$log" || status=${PIPESTATUS[0]}
  # Every status 20 of a task's job names the task last: past the time limit, and after a
  # completed task's failed download. -g names it itself.
  task_id=$(sed -n 's/.*\[INFO\] .*taskID: \([^ ]*\)$/\1/p' "$log" | tail -n 1)
  [ -n "$task_id" ] || task_id=${KELVANE_TASK_ID:-}
  rm -f "$log"
  report "$status" "$task_id"
  return "$status"
}

# report STATUS TASK_ID: the outputs of both CIs, where their files are named.
report() {
  local status=$1 task_id=$2 output=${KELVANE_OUTPUT:-} saved=""
  [ "$status" -ne 0 ] || saved=$output
  if [ -n "${GITHUB_OUTPUT:-}" ]; then
    printf 'status=%s\ntask-id=%s\noutput=%s\n' "$status" "$task_id" "$saved" >>"$GITHUB_OUTPUT"
  fi
  if [ -n "${GITHUB_ENV:-}" ] && [ -n "$task_id" ]; then
    printf 'KELVANE_TASK_ID=%s\n' "$task_id" >>"$GITHUB_ENV"
  fi
  if [ -n "${KELVANE_DOTENV:-}" ]; then
    printf 'KELVANE_STATUS=%s\n' "$status" >"$KELVANE_DOTENV"
    [ "$status" -ne 20 ] || [ -z "$task_id" ] || printf 'KELVANE_TASK_ID=%s\n' "$task_id" >>"$KELVANE_DOTENV"
  fi
  local what
  case $status in
    0) what="done: $output saved" ;;
    20) what="not saved: the task outlived the time limit, or its file could not be fetched, verified or stored" ;;
    *) what="failed with status $status: see the log above" ;;
  esac
  say "$what"
  if [ "$status" -eq 20 ] && [ -n "$task_id" ]; then
    say "task $task_id: fetch its result later with the task ID (kelvane -g $task_id)"
  fi
  if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then
    {
      printf '### kelvane\n\n| | |\n|---|---|\n| exit status | %s |\n' "$status"
      [ -z "$task_id" ] || printf '| task | `%s` |\n' "$task_id"
      printf '| result | %s |\n\n' "$what"
      if [ "$status" -eq 20 ] && [ -n "$task_id" ]; then
        printf 'Fetch the result with the task ID `%s` (input `task-id`).\n' "$task_id"
      fi
    } >>"$GITHUB_STEP_SUMMARY"
  fi
}

case ${1:-} in
  install) install_release ;;
  run) run_job ;;
  *) echo "usage: ci-step.sh install|run" >&2; exit 2 ;;
esac
