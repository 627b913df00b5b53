#!/usr/bin/env bash
# The floor's write size, measured: calldata_floor --chunk C for C of 4 to 64 KiB,
# to /dev/null and through the pipe that run_once reads (enlarged to 1 MiB, as the
# floor does by default, and for 12 and 64 KiB also left at its 64 KiB), beside
# calldata --threads 1, in paired rounds on the 128 and 512 MiB documents of
# bench/calldata.sh (run that once first). Prints the median wall time of each;
# floor.c's default chunk for a pipe and for other output is the fastest found here.
#   bench/calldata/floor_sweep.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-10}
b=build/bench
cmake --build --preset release --target calldata bench_calldata_floor bench_calldata_run_once >/dev/null
progs=("calldata-1=build/bin/calldata --threads 1 {}" "calldata-1 (pipe)=build/bin/calldata --threads 1 {}")
for c in 4096 8192 12288 16384 24576 32768 65536; do
  progs+=("floor-$c=$b/calldata_floor --chunk $c {}" "floor-$c (pipe)=$b/calldata_floor --chunk $c {}")
done
for c in 12288 65536; do
  progs+=("floor-$c-small-pipe (pipe)=$b/calldata_floor --pipe-size 0 --chunk $c {}")
done
python3 bench/calldata/measure.py $b/calldata_run_once $b/calldata $b/calldata/sweep.tsv \
  134217728:"$rounds" 536870912:$(( (rounds + 1) / 2 )) -- "${progs[@]}" >/dev/null
awk -F'\t' 'NR > 1 { printf "%10s  %-20s %8.2f ms\n", $1, $3, $5 * 1000 }' $b/calldata/sweep.tsv
