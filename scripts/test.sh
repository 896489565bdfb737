#!/usr/bin/env bash
# Sets everything up and runs all the tests: installs what is missing (what the build needs and
# what only the tests use), builds with warnings as errors, runs ctest, then checks the installed
# package, runs the release files, the CI steps and the image in Debian 12 containers, and runs
# the sanitizer suite and the fuzz runs. Each phase prints when it starts and how long it took; a
# summary of all of them ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh

export KELVANE_PHASE_LOG
KELVANE_PHASE_LOG=$(mktemp)
started=$(date +%s)
summary() {
  local status=$? secs=$(( $(date +%s) - started ))
  phase_stop
  printf '\n==> Phases\n'
  cat "$KELVANE_PHASE_LOG"
  printf '%-44s %3dm %02ds\n' "all" $((secs / 60)) $((secs % 60))
  rm -f "$KELVANE_PHASE_LOG"
  return "$status"
}
trap summary EXIT

phase "set-up: packages for the build and the tests" bash scripts/setup.sh --tests
# Through ccache, keyed on paths below the checkout and not on -Werror, so that the package checks'
# fresh copy of the source, which the README's demo builds without -Werror, reuses these objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_IGNOREOPTIONS=-Werror
phase "configure build/" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
phase "build: programs and tests" cmake --build build -j"$(nproc)"
# Two tests per core: they spend most of their time waiting on timeouts, retries and the programs
# they start.
phase "suite: ctest in build/" ctest --test-dir build --output-on-failure -j"$(at_once 2 0.5)"
phase "package checks" bash scripts/package.sh
# The release files, the Action, the component and the image in Debian 12 containers, made from
# the packages of build/ (nothing is compiled there). They mostly wait on apt, the services and
# -t, so they run beside the sanitizer build.
phase_begin "containers: release files, CI steps, image" bash test/containers/run.sh build
bash scripts/hardening.sh
phase_end
