#!/usr/bin/env bash
# The sanitizer suite and short fuzz runs. Builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs the whole ctest suite there: the end-to-end
# tests run build-asan/kelvane, so LeakSanitizer checks the real process on every job and failure
# path. Then runs each fuzz target for 10 seconds (fuzz/run.sh 600 for a longer run).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh

# clang with its runtime libraries (libFuzzer, sanitizers) and llvm (llvm-symbolizer for readable
# sanitizer reports) are needed here only.
bash scripts/setup.sh clang libclang-rt-14-dev llvm

# A sanitizer finding ends the process with status 86, which no path of the program uses, so an
# end-to-end test that expects status 1 cannot mistake a finding for the expected failure.
# Leak checking stays on, also in death-test children and in every kelvane process the
# end-to-end tests start (they inherit these settings).
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"

# -O1 builds faster than -O2 and still runs the 16 MiB reply tests well inside their time
# limits (unoptimised code does not); assertions stay on, and so do the standard library's own
# checks, which catch out-of-range indexing that stays inside an allocation. -g1 keeps the line
# tables, all that a sanitizer report reads, and compiles in about a quarter less time than -g.
phase "configure build-asan/" cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -DKELVANE_SANITIZE=ON
# A sanitized compile of the larger files takes up to about 1 GiB: one compile per core and per
# 1.5 GiB of available memory. Two tests per core, as in the normal suite.
phase "sanitizer build" cmake --build build-asan -j"$(at_once 1 1.5)"
phase "sanitizer suite: ctest in build-asan/" ctest --test-dir build-asan --output-on-failure -j"$(at_once 2 1)"

phase "fuzz: build and 10 s per target" bash fuzz/run.sh 10
