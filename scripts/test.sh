#!/usr/bin/env bash
# Sets everything up and runs all the tests: installs what is missing, builds with warnings as
# errors, runs ctest, then checks the installed package and runs the sanitizer and fuzz suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/package.sh
bash scripts/hardening.sh
