#!/usr/bin/env bash
# calldata on bundle proofs of 4.6 KB to 128 MiB against its peers, in paired runs:
#   floor     bench/calldata/floor.c: reads the file whole, writes a line of 1.5 times its size
#   simdjson  bench/calldata/simdjson_peer.cpp: On-Demand, AVX2 base64 and hex, one write
#   python    json + base64 + bytes.hex, one line of Python
# Documents from bench/calldata/make_document.py (seeded, the fixture's shape),
# kept in build/bench/calldata/. Median wall time, throughput and peak RSS to
# standard output as a Markdown table, the throughput figure to bench/calldata.svg.
#   bench/calldata.sh           the full run (some minutes; not for CI)
#   bench/calldata.sh --quick   two small sizes, a few rounds, no figure: a smoke test
set -euo pipefail
cd "$(dirname "$0")/.."
quick=${1:-}
build=build
cmake --preset release >/dev/null
cmake --build --preset release --target calldata bench_calldata_floor bench_calldata_simdjson \
  bench_calldata_run_once >/dev/null
docs=$build/bench/calldata
mkdir -p "$docs"
if [ "$quick" = --quick ]; then
  sizes=(4621:5 1048576:3)
else
  sizes=(4621:300 65536:300 1048576:100 16777216:30 134217728:10)
fi
python=$(command -v python3)
py='import base64,json,sys;p=json.load(open(sys.argv[1],"rb"))["proof"];sys.stdout.write((base64.b64decode(p["instances"])[:384]+base64.b64decode(p["proof"])).hex()+"\n")'
for spec in "${sizes[@]}"; do
  size=${spec%%:*}
  doc=$docs/doc_$size.json
  [ -s "$doc" ] || python3 bench/calldata/make_document.py "$size" "$doc" "$docs/doc_$size.line"
  # Every program must print the very line before it is timed.
  for cmd in "$build/bin/calldata" "$build/bench/calldata_floor" "$build/bench/calldata_simdjson" "python"; do
    case $cmd in
      python) "$python" -c "$py" "$doc" | cmp -s - "$docs/doc_$size.line" || { echo "python one-liner: wrong line for $doc"; exit 1; } ;;
      *floor) [ "$("$cmd" "$doc" | wc -c)" -eq $(( $(stat -c %s "$doc") * 3 / 2 + 1 )) ] || { echo "floor: wrong size"; exit 1; } ;;
      *) "$cmd" "$doc" | cmp -s - "$docs/doc_$size.line" || { echo "$cmd: wrong line for $doc"; exit 1; } ;;
    esac
  done
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
pyfile=$docs/oneliner.py
printf '%s\n' "$py" >"$pyfile"
tsv=$docs/results.tsv
python3 bench/calldata/measure.py "$build/bench/calldata_run_once" "$docs" "$tsv" "${sizes[@]}" -- \
  "calldata=$build/bin/calldata {}" \
  "floor=$build/bench/calldata_floor {}" \
  "simdjson=$build/bench/calldata_simdjson {}" \
  "python=$python $pyfile {}"
[ "$quick" = --quick ] && exit 0

# Throughput (document bytes per second of wall time) against document size.
plot=$docs/plot.tsv
python3 - "$tsv" "$plot" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
names = list(dict.fromkeys(r[2] for r in rows))
sizes = sorted({int(r[1]) for r in rows})
gbs = {(int(r[1]), r[2]): int(r[1]) / float(r[4]) / 1e9 for r in rows}
with open(sys.argv[2], "w") as f:
    f.write("bytes\t" + "\t".join(names) + "\n")
    for s in sizes:
        f.write(f"{s}\t" + "\t".join(f"{gbs[(s, n)]:.6g}" for n in names) + "\n")
PY
gnuplot <<GP
set terminal svg size 720,420 dynamic font "sans,12" background rgb "white"
set output "bench/calldata.svg"
set title "calldata FILE > /dev/null: document bytes per second of median wall time"
set xlabel "document size"
set ylabel "GB/s"
set logscale x 2
set xtics ("4.6 KB" 4621, "64 KiB" 65549, "1 MiB" 1048589, "16 MiB" 16777229, "128 MiB" 134217741)
set logscale y 10
set format y "%g"
set grid
set key top left
plot for [i=2:5] "$plot" using 1:i with linespoints linewidth 2 pointtype 7 title columnheader(i)
GP
echo "figure: bench/calldata.svg"
