#!/usr/bin/env bash
# Checks what a user installs: the manual pages lint clean; the README's commands (the demo, then
# `cmake --install build`) install everything in a fresh copy of the source; `cmake --install`
# honours --prefix, DESTDIR and --component; the two Debian packages built by CPack hold what
# they should, depend only on what their own programs link (and the client on the certificate
# store its https:// requests need), pass lintian without errors,
# install, run, show their pages, complete, pass hardening-check, and are removed again.
# Needs the build in build/ (scripts/test.sh makes it). Installs with dpkg when run as root and
# no kelvane package is installed yet; otherwise, or with KELVANE_PACKAGE_SCRATCH=1, unpacks the
# packages into a scratch directory and runs them from there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# dpkg-shlibdeps (dpkg-dev), hardening-check (devscripts), man (man-db), mandoc's linter, lintian.
bash scripts/setup.sh dpkg-dev devscripts man-db mandoc lintian

work=$(mktemp -d)
installed=()
cleanup() {
  for p in "${installed[@]}"; do dpkg -r "$p" >/dev/null || true; done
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

# What each component installs, relative to the prefix: the client's under /usr (the packages).
client_files=(bin/kelvane share/man/man1/kelvane.1.gz share/bash-completion/completions/kelvane
              share/zsh/vendor-completions/_kelvane share/fish/vendor_completions.d/kelvane.fish
              share/doc/kelvane/copyright share/doc/kelvane/changelog.Debian.gz)
# Under another prefix zsh's completion goes to its site-functions, fish's below the prefix, but
# under /usr/local to fish's system directory (these name it relative to the staging root).
local_files=(bin/kelvane share/man/man1/kelvane.1.gz share/bash-completion/completions/kelvane
             share/zsh/site-functions/_kelvane share/doc/kelvane/copyright share/doc/kelvane/changelog.Debian.gz)
other_files=("${local_files[@]}" share/fish/vendor_completions.d/kelvane.fish)
service_files=(bin/kelvane-localservice share/man/man1/kelvane-localservice.1.gz
               share/bash-completion/completions/kelvane-localservice
               share/doc/kelvane-localservice/copyright share/doc/kelvane-localservice/changelog.Debian.gz
               lib/systemd/system/kelvane-localservice.service)
# has_all DIR FILE...: every FILE is under DIR.
has_all() {
  local dir=$1 f
  shift
  for f in "$@"; do [ -e "$dir/$f" ] || { echo "$dir/$f is missing" >&2; return 1; }; done
}

step "The README's commands in a fresh copy of the source: bash scripts/demo.sh, then cmake --install build"
# The copy holds what git tracks and what is new but not ignored, as a fresh checkout of this
# work would. A compiler cache, where there is one, is shared with earlier copies.
# Outside a git checkout, everything but the build directories.
mkdir "$work/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$work/src"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$work/src"
fi
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=true
fi
(cd "$work/src" && bash scripts/demo.sh >"$work/demo.log" 2>&1) || { tail -n 40 "$work/demo.log" >&2; fail "the demo"; }
unset CMAKE_CXX_COMPILER_LAUNCHER CCACHE_BASEDIR CCACHE_NOHASHDIR
grep -q '^==> Installing the Debian packages' "$work/demo.log" || fail "the demo's first step has no header"
(cd "$work/src" && DESTDIR="$work/demo-stage" cmake --install build >"$work/install.log" 2>&1) ||
  { cat "$work/install.log" >&2; fail "cmake --install build after the demo"; }
has_all "$work/demo-stage/usr/local" "${local_files[@]}" "${service_files[@]}" || fail "cmake --install after the demo"
has_all "$work/demo-stage" etc/fish/completions/kelvane.fish || fail "cmake --install after the demo: fish's completion"
"$work/demo-stage/usr/local/bin/kelvane" -V | grep -q '^version: ' || fail "kelvane -V installed after the demo"
rm -rf "$work/src" "$work/demo-stage"

step "cmake --install honours --prefix, DESTDIR and --component"
DESTDIR="$work/dest" cmake --install build --prefix /opt/kelvane >/dev/null
has_all "$work/dest/opt/kelvane" "${other_files[@]}" "${service_files[@]}" || fail "cmake --install --prefix"
"$work/dest/opt/kelvane/bin/kelvane" -V | grep -q '^version: ' || fail "the installed kelvane -V"
DESTDIR="$work/client" cmake --install build --prefix /usr --component kelvane >/dev/null
has_all "$work/client/usr" "${client_files[@]}" || fail "cmake --install --component kelvane"
[ ! -e "$work/client/usr/bin/kelvane-localservice" ] || fail "the client component holds the local service"

step "cpack -G DEB: one package per program"
(cd build && cpack -G DEB -B "$work/pkg" >/dev/null)
client_deb=$(ls "$work"/pkg/kelvane_*.deb)
service_deb=$(ls "$work"/pkg/kelvane-localservice_*.deb)
# contents DEB: the files of a package, relative to /usr.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort; }
[ "$(contents "$client_deb")" = "$(printf '%s\n' "${client_files[@]}" | sort)" ] ||
  fail "the client package holds: $(contents "$client_deb" | tr '\n' ' ')"
[ "$(contents "$service_deb")" = "$(printf '%s\n' "${service_files[@]}" | sort)" ] ||
  fail "the local service's package holds: $(contents "$service_deb" | tr '\n' ' ')"
version=$(dpkg-deb -f "$client_deb" Version)
# The local service has Boost.Asio and Boost.Beast compiled in: its copyright file names them and
# their licence; the client holds neither them nor cpp-httplib (the tests' alone).
dpkg-deb --fsys-tarfile "$service_deb" | tar -xOf - ./usr/share/doc/kelvane-localservice/copyright >"$work/service-copyright"
grep -q '^Files: boost/\*$' "$work/service-copyright" && grep -q '^License: BSL-1.0$' "$work/service-copyright" ||
  fail "the local service's copyright file does not name Boost and its licence"
! grep -q 'cpp-httplib' "$work/service-copyright" || fail "the local service's copyright file names cpp-httplib, which it does not hold"
dpkg-deb --fsys-tarfile "$client_deb" | tar -xOf - ./usr/share/doc/kelvane/copyright >"$work/client-copyright"
! grep -qi 'cpp-httplib\|boost' "$work/client-copyright" || fail "the client's copyright file names a library it does not hold"
dpkg-deb -x "$client_deb" "$work/peek"
zcat "$work/peek/usr/share/doc/kelvane/changelog.Debian.gz" | sed -n 1p | grep -qF "($version)" ||
  fail "the changelog's version is not the package's ($version)"
for deb in "$client_deb" "$service_deb"; do
  echo "$(dpkg-deb -f "$deb" Package): Depends: $(dpkg-deb -f "$deb" Depends)"
done
client_depends=$(dpkg-deb -f "$client_deb" Depends)
for deb in "$client_deb" "$service_deb"; do
  twice=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | uniq -d)
  [ -z "$twice" ] || fail "$(dpkg-deb -f "$deb" Package) lists $twice twice in Depends"
done
grep -q 'libcurl4 (>= 7.85.0)' <<<"$client_depends" || fail "the client lacks the libcurl version it needs"
for lib in libc6 libssl3 ca-certificates; do
  grep -q "$lib" <<<"$client_depends" || fail "the client's Depends lacks $lib"
done
# No program links cpp-httplib: the tests' scripted servers alone compile it.
! grep -q 'httplib' <<<"$client_depends" || fail "the client depends on cpp-httplib"

step "lintian"
# The packages are not uploads to Debian: no bug report opens them.
lintian --fail-on error --tag-display-limit 0 --suppress-tags initial-upload-closes-no-bugs \
  "$client_deb" "$service_deb" 2>&1 | { grep -v '^running with root privileges' || true; } ||
  fail "lintian reports errors"

# Once installed, each check runs against these.
if [ "$(id -u)" -eq 0 ] && [ -z "${KELVANE_PACKAGE_SCRATCH:-}" ] &&
   ! dpkg-query -W kelvane >/dev/null 2>&1 && ! dpkg-query -W kelvane-localservice >/dev/null 2>&1; then
  step "dpkg -i: the client alone, then the local service"
  # The pages are included explicitly: some container images exclude /usr/share/man from installs.
  dpkg -i --path-include='/usr/share/man/man1/kelvane*' "$client_deb" >/dev/null
  installed+=(kelvane)
  /usr/bin/kelvane -V | grep -q '^version: ' || fail "the client installed alone"
  dpkg -i --path-include='/usr/share/man/man1/kelvane*' "$service_deb" >/dev/null
  installed+=(kelvane-localservice)
  prefix=/usr
  man_args=()
else
  step "dpkg-deb -x into a scratch root"
  dpkg-deb -x "$client_deb" "$work/root"
  dpkg-deb -x "$service_deb" "$work/root"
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

# The installed completions answer (their behaviour is tested in the suite).
complete_words() {
  local file=$1 fn=$2
  shift 2
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$fn"; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$file" "$fn" "$@"
}
completions=$prefix/share/bash-completion/completions
[ "$(complete_words "$completions/kelvane" _kelvane kelvane --ty)" = "--type" ] || fail "completion of --ty"
[ "$(complete_words "$completions/kelvane" _kelvane kelvane -type=wb)" = "-type=wbaes" ] || fail "completion of -type=wb"
[ "$(complete_words "$completions/kelvane-localservice" _kelvane_localservice kelvane-localservice --mi)" = "--mirror" ] ||
  fail "completion of kelvane-localservice --mi"
if command -v zsh >/dev/null; then
  [ "$(zsh -f test/docs/zsh_complete.zsh "$prefix/share/zsh/vendor-completions" "kelvane --ty" | sed "\$d")" = "--type" ] ||
    fail "zsh completion of --ty"
fi
if command -v fish >/dev/null; then
  [ "$(fish --no-config -c "source '$prefix/share/fish/vendor_completions.d/kelvane.fish'; complete -C 'kelvane --ty'")" = "--type" ] ||
    fail "fish completion of --ty"
fi

if [ ${#installed[@]} -gt 0 ]; then
  step "dpkg -r"
  dpkg -r kelvane-localservice kelvane >/dev/null
  installed=()
  [ ! -e /usr/bin/kelvane ] && [ ! -e /usr/bin/kelvane-localservice ] || fail "a program is still there after removal"
fi
echo "Package checks passed."
