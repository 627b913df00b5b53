#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need.
# Quick when everything is there already: apt runs only for what is missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev clang-format git
  libfmt-dev libgmp-dev libutf8proc-dev libcrypto++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libspdlog-dev libssl-dev
  hyperfine valgrind gnuplot-nox
  logrotate
  libgcc-12-dev  # libbacktrace: the log package's call stacks
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
