#!/usr/bin/env bash
# The whole calldata-test process against the floor (bench/process/floor.c: a
# static program that writes the same 3521 bytes with one write).
#   bench/process.sh [RUNS]     (default 1000 timed runs each)
# Wall time with hyperfine (no shell, output to /dev/null) and in alternation
# (bench/process/paired.c, which pairs the two on a loaded machine), instructions with
# callgrind (exact, whole process from the first instruction) and, where the
# kernel allows it, perf's user-space instruction counter.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-1000}
build=build
cmake --preset release >/dev/null
cmake --build --preset release --target calldata-test bench_process_floor bench_process_paired >/dev/null
# Both are timed as copies in one fresh directory: how a file came into the
# page cache moves its start-up by up to 15% here (a file the linker wrote
# through a mapping starts slower than the same bytes written by cp, as after
# an install or a read from disk), which would measure the linkers, not the
# programs.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp $build/bin/calldata-test $build/bench/process_floor "$tmp"/
cmd=$tmp/calldata-test
floor=$tmp/process_floor
cmp <("$cmd") <("$floor") || { echo "calldata-test and the floor print different bytes"; exit 1; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
json=$tmp/hyperfine.json
hyperfine -N --warmup 50 --runs "$runs" --export-json "$json" "$cmd" "$floor" >/dev/null
python3 - "$json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(x["times"]) * 1e6 for x in r]
print(f"wall median: calldata-test {med[0]:.0f} us, floor {med[1]:.0f} us, ratio {med[0] / med[1]:.2f}")
PY
read -r -d '' c f < <("$build/bench/process_paired" "$runs" "$cmd" "$floor") || true
echo "wall median, in alternation: calldata-test $c us, floor $f us, ratio $(python3 -c "print(f'{$c / $f:.2f}')")"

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
