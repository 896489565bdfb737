#!/usr/bin/env bash
# Makes the release files in dist/: the two Debian packages, a tarball of the client (program,
# manual page, completions, README, copyright) and SHA256SUMS, beside the CI step script that the
# GitHub Action and the GitLab component run. The version is KELVANE_VERSION of CMakeLists.txt,
# the one place it is set.
#
#   bash scripts/release.sh                 # from a clean clone of HEAD, built afresh (Release)
#   bash scripts/release.sh --tag v6.5.0    # the same, refused unless the tag names that version
#   bash scripts/release.sh --build DIR     # from the packages of an existing build (the tests)
#   bash scripts/release.sh --out DIR       # elsewhere than dist/
#
# A clean clone leaves out uncommitted changes (a line says so); its build needs what
# scripts/setup.sh installs, dpkg-dev among it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tag="" build="" out="$root/dist"
while [ $# -gt 0 ]; do
  case $1 in
    --tag) tag=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "release: unknown argument $1" >&2; exit 2 ;;
  esac
done
fail() { echo "release: $*" >&2; exit 1; }
say() { printf 'release: %s\n' "$*"; }

version=$(sed -n 's/^set(KELVANE_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "CMakeLists.txt sets no KELVANE_VERSION"
[ -z "$tag" ] || [ "$tag" = "v$version" ] || fail "the tag $tag does not name the version $version (v$version)"
# The GitLab component's default version is a literal: it must be this one.
grep -q "^      default: \"$version\"\$" templates/protect.yml ||
  fail "templates/protect.yml's default version is not $version"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -z "$build" ]; then
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || fail "not a git checkout: give --build DIR"
  commit=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain)" ] || say "uncommitted changes are left out: building commit $commit"
  git clone -q --no-local "$root" "$scratch/src"
  git -C "$scratch/src" checkout -q --detach "$commit"
  say "building $commit (version $version) in a clean clone"
  cmake -S "$scratch/src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >"$scratch/configure.log" ||
    { cat "$scratch/configure.log" >&2; fail "configuring"; }
  cmake --build "$scratch/build" -j"$(nproc)" >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; fail "building"; }
  build=$scratch/build
fi
built=$(sed -n 's/^KELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ "$built" = "$version" ] || fail "$build was configured with version $built, not $version"

(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log") || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
rm -rf "$out"
mkdir -p "$out"
cp "$scratch"/pkg/kelvane_*.deb "$out/"
cp "$scratch"/pkg/kelvane-localservice_*.deb "$out/" 2>/dev/null ||
  fail "$build has no local service (Boost missing): run scripts/setup.sh"
client_deb=$(ls "$out"/kelvane_*.deb)

# The tarball holds the package's own files (the stripped program, its page and completions)
# under one directory, with the README and the copyright beside them, dated with the commit.
arch=$(dpkg-deb -f "$client_deb" Architecture)
name=kelvane-$version-linux-$arch
dpkg-deb -x "$client_deb" "$scratch/deb"
mkdir "$scratch/$name"
cp -a "$scratch/deb/usr/bin" "$scratch/deb/usr/share" "$scratch/$name/"
cp "$scratch/deb/usr/share/doc/kelvane/copyright" "$scratch/$name/copyright"
rm -rf "$scratch/$name/share/doc"
cp README.md "$scratch/$name/"
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$scratch" -cf - "$name" |
  gzip -9 -n >"$out/$name.tar.gz"

# The released step script installs the release it came with.
sed "s/^own_version=\"\"/own_version=\"$version\"/" scripts/ci-step.sh >"$out/ci-step.sh"
grep -q "^own_version=\"$version\"\$" "$out/ci-step.sh" || fail "scripts/ci-step.sh has no own_version line to stamp"
(cd "$out" && sha256sum -- *.deb *.tar.gz ci-step.sh >SHA256SUMS)
say "made $out:"
(cd "$out" && ls -l)
