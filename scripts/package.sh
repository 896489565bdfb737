#!/usr/bin/env bash
# Checks what a user installs: the manual pages lint clean, `cmake --install` honours --prefix and
# DESTDIR, and the Debian package built by CPack holds the programs, the pages and the completion,
# has its dependencies computed from the binaries, installs, runs, shows its page, passes
# hardening-check, and is removed again. Needs the build in build/ (scripts/test.sh makes it).
# Installs with dpkg when run as root and no kelvane package is installed yet; otherwise, or with
# KELVANE_PACKAGE_SCRATCH=1, unpacks the package into a scratch directory and runs it from there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# dpkg-shlibdeps (dpkg-dev), hardening-check (devscripts), man (man-db), mandoc's linter.
bash scripts/setup.sh dpkg-dev devscripts man-db mandoc

work=$(mktemp -d)
installed=""
cleanup() {
  if [ -n "$installed" ]; then dpkg -r kelvane >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check failed: $*" >&2; exit 1; }
step() { printf '==> %s\n' "$*"; }

cmake --build build -j"$(nproc)"

step "Manual pages lint clean"
for page in kelvane kelvane-localservice; do
  out=$(groff -ww -z -man "build/doc/$page.1" 2>&1)
  [ -z "$out" ] || fail "groff warns about $page.1: $out"
  mandoc -Tlint -W style "build/doc/$page.1" || fail "mandoc warns about $page.1"
done

step "cmake --install honours --prefix and DESTDIR"
DESTDIR="$work/dest" cmake --install build --prefix /opt/kelvane >/dev/null
for f in bin/kelvane bin/kelvane-localservice share/man/man1/kelvane.1.gz share/man/man1/kelvane-localservice.1.gz \
         share/bash-completion/completions/kelvane; do
  [ -e "$work/dest/opt/kelvane/$f" ] || fail "cmake --install left out $f"
done
"$work/dest/opt/kelvane/bin/kelvane" -V | grep -q '^version: ' || fail "the installed kelvane -V"

step "cpack -G DEB"
(cd build && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/kelvane_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/kelvane ./usr/bin/kelvane-localservice ./usr/share/man/man1/kelvane.1.gz \
         ./usr/share/man/man1/kelvane-localservice.1.gz ./usr/share/bash-completion/completions/kelvane; do
  grep -qx -- "$f" <<<"$contents" || fail "$f is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libcurl4 (>= 7.85.0)' <<<"$depends" || fail "Depends lacks the libcurl version the program needs"
for lib in libc6 libssl3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

# Once installed, each check runs against these.
if [ "$(id -u)" -eq 0 ] && [ -z "${KELVANE_PACKAGE_SCRATCH:-}" ] && ! dpkg-query -W kelvane >/dev/null 2>&1; then
  step "dpkg -i"
  # The pages are included explicitly: some container images exclude /usr/share/man from installs.
  dpkg -i --path-include='/usr/share/man/man1/kelvane*' "$deb" >/dev/null
  installed=yes
  prefix=/usr
  man_args=()
else
  step "dpkg-deb -x into a scratch root"
  dpkg-deb -x "$deb" "$work/root"
  prefix="$work/root/usr"
  man_args=(-M "$prefix/share/man")
fi

"$prefix/bin/kelvane" -V | grep -q '^version: ' || fail "the installed kelvane -V"
"$prefix/bin/kelvane-localservice" --help | grep -q '^usage: kelvane-localservice' || fail "kelvane-localservice --help"
man "${man_args[@]}" -w kelvane | grep -q "$prefix/share/man/man1/kelvane.1.gz" || fail "man -w kelvane"
man "${man_args[@]}" -w kelvane-localservice >/dev/null || fail "man -w kelvane-localservice"
# Control-flow protection is not required: Debian 12's own start files are built without it, so
# the linker marks no program built there as protected, whatever its own flags.
hardening-check --nocfprotection "$prefix/bin/kelvane" "$prefix/bin/kelvane-localservice" ||
  fail "hardening-check"

# The completion offers options, -type values and files after -o.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kelvane; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/kelvane" "$@"
}
[ "$(complete_words kelvane -ty)" = "-type" ] || fail "completion of -ty"
[ "$(complete_words kelvane -type wb)" = "wbaes" ] || fail "completion of -type wb"
(cd "$work" && touch completion-probe.apk && [ "$(complete_words kelvane -o completion-pr)" = "completion-probe.apk" ]) ||
  fail "completion of a file name after -o"

if [ -n "$installed" ]; then
  step "dpkg -r"
  dpkg -r kelvane >/dev/null
  installed=""
  [ ! -e /usr/bin/kelvane ] || fail "/usr/bin/kelvane is still there after removal"
fi
echo "Package checks passed."
