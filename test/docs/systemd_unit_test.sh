#!/usr/bin/env bash
# The local service's systemd unit passes `systemd-analyze verify` without a word, and
# `systemd-analyze security --offline=true` rates its exposure 2.0 or lower. The unit is checked
# with the program path pointed at the built program, which verify requires to exist.
# Usage: systemd_unit_test.sh CONFIGURED_UNIT LOCALSERVICE_BIN
set -euo pipefail
unit=$1 bin=$2
command -v systemd-analyze >/dev/null ||
  { echo "SKIPPED: systemd-analyze is not installed (Debian package systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -E "s|^ExecStart=[^ ]+|ExecStart=$bin|" "$unit" >"$work/kelvane-localservice.service"
grep -q "^ExecStart=$bin " "$work/kelvane-localservice.service"
out=$(systemd-analyze verify --man=no "$work/kelvane-localservice.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "verify said: $out"; exit 1; }
systemd-analyze security --offline=true --threshold=20 "$work/kelvane-localservice.service" | tail -n 1
