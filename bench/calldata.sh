#!/usr/bin/env bash
# calldata on bundle proofs of 4.6 KB to 512 MiB against its peers, in paired runs:
#   calldata-1   calldata --threads 1
#   floor        bench/calldata/floor.c: maps the file (MAP_POPULATE), loads every
#                byte in the widest loads the CPU has, writes a line of 1.5 times
#                its size from one 64 KiB buffer, in writes of the size
#                bench/calldata/floor_sweep.sh found fastest for the output
#                (64 KiB to /dev/null, 12 KiB into the pipe)
#   floor-2      the same with --passes 2: every byte loaded once more before the
#                first write, as by a program that checks the whole document first
#   fresh-pages  bench/calldata/fresh_pages.c: reads the file into fresh memory and
#                writes that line from fresh memory in one write (the old "floor")
#   simdjson     bench/calldata/simdjson_peer.cpp: On-Demand, AVX2 base64 and hex, one write
#   python       json + base64 + bytes.hex, one line of Python (up to 16 MiB)
# Standard output on /dev/null, and for calldata, calldata-1 and the floors also on a
# pipe that the timing process reads ("(pipe)"). Documents from
# bench/calldata/make_document.py (seeded, the fixture's shape), kept in
# build/bench/calldata/. Paired median ratios, throughput and peak RSS to standard
# output as a Markdown table, the throughput figure to bench/calldata.svg.
#   bench/calldata.sh           the full run (some minutes; not for CI)
#   bench/calldata.sh --quick   two small sizes, a few rounds, no figure: a smoke test
set -euo pipefail
cd "$(dirname "$0")/.."
quick=${1:-}
build=build
cmake --preset release >/dev/null
cmake --build --preset release --target calldata bench_calldata_floor bench_calldata_fresh_pages \
  bench_calldata_simdjson bench_calldata_run_once >/dev/null
docs=$build/bench/calldata
mkdir -p "$docs"
if [ "$quick" = --quick ]; then
  sizes=(4621:5 1048576:3)
else
  sizes=(4621:300 65536:300 1048576:100 16777216:30 134217728:10 536870912:5)
fi
python=$(command -v python3)
py='import base64,json,sys;p=json.load(open(sys.argv[1],"rb"))["proof"];sys.stdout.write((base64.b64decode(p["instances"])[:384]+base64.b64decode(p["proof"])).hex()+"\n")'
for spec in "${sizes[@]}"; do
  size=${spec%%:*}
  doc=$docs/doc_$size.json
  [ -s "$doc" ] || python3 bench/calldata/make_document.py "$size" "$doc" "$docs/doc_$size.line"
  # Every program must print the very line before it is timed.
  for cmd in "$build/bin/calldata" "$build/bench/calldata_floor" "$build/bench/calldata_fresh_pages" \
    "$build/bench/calldata_simdjson" "python"; do
    case $cmd in
      python) [ "$size" -gt 16777216 ] || "$python" -c "$py" "$doc" | cmp -s - "$docs/doc_$size.line" || { echo "python one-liner: wrong line for $doc"; exit 1; } ;;
      *floor|*fresh_pages) [ "$("$cmd" "$doc" | wc -c)" -eq $(( $(stat -c %s "$doc") * 3 / 2 + 1 )) ] || { echo "$cmd: wrong size"; exit 1; } ;;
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
  "calldata-1=$build/bin/calldata --threads 1 {}" \
  "floor=$build/bench/calldata_floor {}" \
  "floor-2=$build/bench/calldata_floor --passes 2 {}" \
  "fresh-pages=$build/bench/calldata_fresh_pages {}" \
  "simdjson=$build/bench/calldata_simdjson {}" \
  "python@16777229=$python $pyfile {}" \
  "calldata (pipe)=$build/bin/calldata {}" \
  "calldata-1 (pipe)=$build/bin/calldata --threads 1 {}" \
  "floor (pipe)=$build/bench/calldata_floor {}" \
  "floor-2 (pipe)=$build/bench/calldata_floor --passes 2 {}"
# The ratios that the goals name, from the same pairs.
python3 - "$tsv.paired" <<'PY'
import sys
pairs = {}
for line in list(open(sys.argv[1]))[1:]:
    size, a, b, r = line.rstrip("\n").split("\t")
    pairs[(int(size), a, b)] = float(r)
cols = [("calldata-1", "floor"), ("calldata-1", "floor-2"), ("calldata", "floor"),
        ("calldata-1 (pipe)", "floor (pipe)"), ("calldata-1 (pipe)", "floor-2 (pipe)"),
        ("calldata (pipe)", "floor (pipe)"), ("floor-2", "floor"), ("floor-2 (pipe)", "floor (pipe)")]
print("\n| document | " + " | ".join(f"{a} / {b}" for a, b in cols) + " |")
print("|---" * (len(cols) + 1) + "|")
def human(n):
    for unit, div in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n / 1000:.1f} KB"
for size in sorted({k[0] for k in pairs}):
    cells = [f"{pairs[(size, a, b)]:.2f}" if (size, a, b) in pairs else "" for a, b in cols]
    print(f"| {human(size)} | " + " | ".join(cells) + " |")
PY
[ "$quick" = --quick ] && exit 0

# Throughput (document bytes per second of wall time) against document size.
plot=$docs/plot.tsv
columns=$(python3 - "$tsv" "$plot" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
names = list(dict.fromkeys(r[2] for r in rows))
sizes = sorted({int(r[1]) for r in rows})
gbs = {(int(r[1]), r[2]): int(r[1]) / float(r[4]) / 1e9 for r in rows}
with open(sys.argv[2], "w") as f:
    f.write("bytes\t" + "\t".join(n.replace(" ", "") for n in names) + "\n")
    for s in sizes:
        f.write(f"{s}\t" + "\t".join(f"{gbs[(s, n)]:.6g}" if (s, n) in gbs else "NaN"
                                      for n in names) + "\n")
print(len(names) + 1)
PY
)
gnuplot <<GP
set terminal svg size 720,420 dynamic font "sans,12" background rgb "white"
set output "bench/calldata.svg"
set title "calldata FILE to /dev/null or a pipe: document bytes per second of median wall time"
set xlabel "document size"
set ylabel "GB/s"
set logscale x 2
set xtics ("4.6 KB" 4621, "64 KiB" 65549, "1 MiB" 1048589, "16 MiB" 16777229, "128 MiB" 134217741, "512 MiB" 536870925)
set logscale y 10
set format y "%g"
set grid
set key top left
set datafile missing "NaN"
plot for [i=2:$columns] "$plot" using 1:i with linespoints linewidth 2 pointtype 7 title columnheader(i)
GP
echo "figure: bench/calldata.svg"
