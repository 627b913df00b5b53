#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need.
# Quick when everything is there already: apt runs only for what is missing.
# Another apt run holding the package lock is waited for (LOCK_WAIT seconds,
# default 300), with a line every so often, rather than failing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev clang-format git
  libfmt-dev libgmp-dev libutf8proc-dev libcrypto++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libspdlog-dev libssl-dev
  hyperfine valgrind gnuplot-nox
  libcpp-httplib-dev prometheus prometheus-pushgateway python3-prometheus-client libcivetweb-dev
  libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev openssl
  logrotate rsyslog
  # protoc reads the protobuf exposition in tests; libprotobuf is its peer in bench/
  protobuf-compiler libprotobuf-dev golang-github-prometheus-client-model-dev
  libgcc-12-dev  # libbacktrace: the log package's call stacks
  pkgconf doxygen  # the package's pkg-config files and their tests; the API reference
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
wait_limit=${LOCK_WAIT:-300}

# apt-get with the lock waited for. dpkg's own lock honours DPkg::Lock::Timeout
# (and apt says that it waits), but the lists and archive locks fail at once,
# so a run that failed on a lock is tried again until the limit.
apt_get() {
  local err start now
  err=$(mktemp)
  start=$(date +%s)
  while true; do
    if $sudo apt-get -o "DPkg::Lock::Timeout=$wait_limit" "$@" 2>"$err"; then
      cat "$err" >&2
      rm -f "$err"
      return 0
    fi
    now=$(date +%s)
    if ! grep -q 'Could not get lock' "$err" || [ $((now - start)) -ge "$wait_limit" ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    echo "deps.sh: waiting for the package lock ($((now - start)) s of ${wait_limit} s):" \
      "$(grep -m1 -o 'It is held by .*' "$err" || echo 'held by another apt run')" >&2
    sleep 5
  done
}

echo "deps.sh: installing ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
