#!/usr/bin/env bash
# calldata against its floors at every SIMD width this CPU offers, in one paired run:
# each width forced for calldata and for bench/calldata/floor.c alike through
#   GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F          (AVX2)
#   GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX2    (the x86-64 baseline)
# and every program of every width interleaved round by round (bench/calldata/measure.py),
# so the floors of the widths can be held against each other: the I/O is the same, so
# they must agree within 10%, or the floor is wrong. Then the peak RSS of proofs whose
# base64 holds JSON escapes ("\/" for every "/", as PHP writes it; wrapped at 76
# columns with "\n").
#   bench/calldata_widths.sh [ROUNDS]   (default 7; 128 and 512 MiB)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
build=build
cmake --preset release >/dev/null
cmake --build --preset release --target calldata bench_calldata_floor bench_calldata_run_once >/dev/null
docs=$build/bench/calldata
mkdir -p "$docs"
sizes=(134217728 536870912)
for size in "${sizes[@]}"; do
  doc=$docs/doc_$size.json
  [ -s "$doc" ] || python3 bench/calldata/make_document.py "$size" "$doc" "$docs/doc_$size.line"
done
floor=$build/bench/calldata_floor
declare -A tunables=([avx512]="" [avx2]="glibc.cpu.hwcaps=-AVX512F" [base]="glibc.cpu.hwcaps=-AVX512F,-AVX2")
widths=()
for w in avx512 avx2 base; do
  # A width the CPU lacks shows as a narrower one; it is left out, and said so.
  got=$(GLIBC_TUNABLES=${tunables[$w]} "$floor" --width)
  if [ "$got" = "$w" ]; then widths+=("$w"); else echo "width $w: not offered by this CPU, left out"; fi
done
progs=()
for w in "${widths[@]}"; do
  env="/usr/bin/env GLIBC_TUNABLES=${tunables[$w]}"
  progs+=("calldata-1 $w=$env $build/bin/calldata --threads 1 {}"
    "calldata $w=$env $build/bin/calldata {}"
    "floor $w=$env $floor {}"
    "floor-2 $w=$env $floor --passes 2 {}"
    "floor-2t $w=$env $floor --passes 2 --threads $(nproc) {}"
    "calldata $w (pipe)=$env $build/bin/calldata {}"
    "floor $w (pipe)=$env $floor {}")
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
tsv=$docs/widths.tsv
specs=()
for size in "${sizes[@]}"; do specs+=("$size:$rounds"); done
python3 bench/calldata/measure.py "$build/bench/calldata_run_once" "$docs" "$tsv" "${specs[@]}" -- \
  "${progs[@]}" >/dev/null
python3 - "$tsv" "${widths[@]}" <<'PY'
import sys
tsv, widths = sys.argv[1], sys.argv[2:]
pairs, wall, rss = {}, {}, {}
for line in list(open(tsv + ".paired"))[1:]:
    size, a, b, r = line.rstrip("\n").split("\t")
    pairs[(int(size), a, b)] = float(r)
for line in list(open(tsv))[1:]:
    size, nbytes, name, rounds, w, m = line.rstrip("\n").split("\t")
    wall[(int(size), name)] = float(w)
    rss[(int(size), name)] = (float(m), int(nbytes))
print("\nPaired median ratios; F1 = floor, F2 = floor --passes 2, F2T = floor --passes 2 "
      "--threads (as many as calldata's default), each at the row's width.")
print("| width | document | calldata-1 / F2 | calldata / F1 | calldata / F2T | F2T / F1 "
      "| calldata (pipe) / F1 (pipe) "
      "| F2 / F1 | F1 / F1 avx512 | F2 / F2 avx512 | F1 ms | calldata-1 ms | calldata ms "
      "| peak RSS / document |")
print("|---" * 14 + "|")
w0 = widths[0]
for size in sorted({k[0] for k in pairs}):
    for w in widths:
        p = lambda a, b: f"{pairs[(size, a, b)]:.2f}"
        m, n = rss[(size, f"calldata-1 {w}")]
        print(f"| {w} | {size >> 20} MiB | {p(f'calldata-1 {w}', f'floor-2 {w}')} "
              f"| {p(f'calldata {w}', f'floor {w}')} "
              f"| {p(f'calldata {w}', f'floor-2t {w}')} | {p(f'floor-2t {w}', f'floor {w}')} "
              f"| {p(f'calldata {w} (pipe)', f'floor {w} (pipe)')} "
              f"| {p(f'floor-2 {w}', f'floor {w}')} | {p(f'floor {w}', f'floor {w0}')} "
              f"| {p(f'floor-2 {w}', f'floor-2 {w0}')} | {wall[(size, f'floor {w}')] * 1e3:.1f} "
              f"| {wall[(size, f'calldata-1 {w}')] * 1e3:.1f} | {wall[(size, f'calldata {w}')] * 1e3:.1f} "
              f"| {m / n:.3f} |")
PY
# Escaped proofs: the 128 MiB document rewritten, the line unchanged.
python3 - "$docs/doc_134217728.json" "$docs" <<'PY'
import os, sys
d = open(sys.argv[1], "rb").read()
out = sys.argv[2]
if not os.path.exists(f"{out}/doc_php.json"):
    open(f"{out}/doc_php.json", "wb").write(d.replace(b"/", b"\\/"))
if not os.path.exists(f"{out}/doc_wrap.json"):
    i = d.index(b'"proof":"', d.index(b'"proof":{')) + 9
    j = d.index(b'"', i)
    body = d[i:j]
    open(f"{out}/doc_wrap.json", "wb").write(
        d[:i] + b"\\n".join(body[k:k + 76] for k in range(0, len(body), 76)) + d[j:])
PY
echo
echo "| escaped proof, 128 MiB | width | threads | line as unescaped | peak RSS / (1.05 x document + 4 MiB) |"
echo "|---|---|---|---|---|"
for shape in php wrap; do
  doc=$docs/doc_$shape.json
  for w in "${widths[@]}"; do
    for t in 1 15; do
      GLIBC_TUNABLES=${tunables[$w]} "$build/bin/calldata" --threads $t "$doc" | cmp -s - "$docs/doc_134217728.line" && same=yes || same=NO
      kib=$(GLIBC_TUNABLES=${tunables[$w]} "$build/bench/calldata_run_once" "$build/bin/calldata" --threads $t "$doc" | cut -d' ' -f2)
      ratio=$(python3 -c "print(f'{$kib * 1024 / (1.05 * $(stat -c %s "$doc") + (4 << 20)):.3f}')")
      echo "| $shape | $w | $t | $same | $ratio |"
    done
  done
done
