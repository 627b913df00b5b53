#!/usr/bin/env bash
# The whole calldata-test process against the floor (bench/process/floor.c: a
# static program that writes the same 3521 bytes with one write).
#   bench/process.sh [RUNS]     (default 1000 timed runs each)
# Wall time with hyperfine (no shell, output to /dev/null), instructions with
# callgrind (exact, whole process from the first instruction) and, where the
# kernel allows it, perf's user-space instruction counter.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
build=build
cmake --preset release >/dev/null
cmake --build --preset release --target calldata-test bench_process_floor >/dev/null
cmd=$build/bin/calldata-test
floor=$build/bench/process_floor
cmp <("$cmd") <("$floor") || { echo "calldata-test and the floor print different bytes"; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 50 --runs "$runs" --export-json "$json" "$cmd" "$floor" >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(x["times"]) * 1e6 for x in r]
print(f"wall median: calldata-test {med[0]:.0f} us, floor {med[1]:.0f} us, ratio {med[0] / med[1]:.2f}")
PY

callgrind() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
c=$(callgrind "$cmd")
f=$(callgrind "$floor")
echo "instructions (callgrind): calldata-test $c, floor $f, ratio $(python3 -c "print(f'{$c / $f:.2f}')")"

perfcount() {
  perf stat -x, -e instructions:u -r 20 "$1" 2>&1 >/dev/null | awk -F, '/instructions/ {print $1}'
}
if p=$(perfcount "$cmd") && [ -n "$p" ] && [ "${p%%[!0-9]*}" = "$p" ]; then
  q=$(perfcount "$floor")
  echo "instructions (perf, user): calldata-test $p, floor $q, ratio $(python3 -c "print(f'{$p / $q:.2f}')")"
fi
