#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when any is missing.
# clang with its runtime libraries (libFuzzer, sanitizers) and llvm (llvm-symbolizer for readable
# sanitizer reports) serve the fuzz targets; tinyproxy is the real proxy server of the proxy test.
set -euo pipefail
pkgs=(cmake g++ make git pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev libcpp-httplib-dev zip unzip curl openssl tinyproxy
      clang libclang-rt-14-dev llvm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
