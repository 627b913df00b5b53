#!/usr/bin/env bash
# Writes rollup/cmd/startup_order.txt: the functions one calldata-test run
# executes and the data it touches, which the commands' link places side by
# side so that a run faults in a few pages instead of pages spread over the
# whole executable.
#   tools/startup_order.sh
# The list is callgrind's (every function run, start-up and exit included),
# plus what valgrind cannot show: the AVX-512 and EVEX variants chosen on real
# hardware (valgrind reports no AVX-512, so it runs the AVX2 ones), the ifunc
# resolvers glibc's static start-up calls for every IRELATIVE relocation, and
# the static constructors; then the data (valgrind's lackey traces every
# access), written first, for a written page is a copy of its own. Symbols a
# later build lacks are skipped by the linker; the test startup_order_current
# fails once more than a few are.
set -euo pipefail
cd "$(dirname "$0")/.."
# Traced as linked without the list, so the list never depends on itself.
build=build-order
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_COMPILER=gcc -DBUILD_TESTING=OFF -DROLLUP_LINK_ORDERED=OFF >/dev/null
cmake --build $build --target calldata-test >/dev/null
exe=$build/bin/calldata-test
out=rollup/cmd/startup_order.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

valgrind --tool=callgrind --demangle=no --callgrind-out-file="$tmp/cg" "$exe" >/dev/null 2>&1
grep -oE '^c?fn=\([0-9]+\) .*' "$tmp/cg" | sed -E 's/^c?fn=\([0-9]+\) //; s/'"'"'[0-9]+$//' |
  grep -vE '^0x|^\(below main\)' | awk '!seen[$0]++' >"$tmp/run"
nm "$exe" | awk 'NF == 3 {print $1, $3}' | sort >"$tmp/nm"
cut -d' ' -f2 "$tmp/nm" | sort -u >"$tmp/names"

{
  # What valgrind shows as "(below main)" or runs in its own place.
  printf '%s\n' _start __libc_start_main_impl __libc_start_call_main \
    ___pthread_mutex_lock __pthread_mutex_unlock
  cat "$tmp/run"
  # glibc's string functions: the EVEX and AVX-512 siblings of the AVX2 ones
  # run, and of those valgrind replaces with its own (listed by plain name).
  { grep -E '^__[a-z0-9_]+_avx' "$tmp/run" | sed -E 's/_avx.*//'
    grep -E '^[a-z0-9]+$' "$tmp/run" | sed 's/^/__/'; } | sort -u | while read -r base; do
    grep -E "^${base}_(evex|avx512)" "$tmp/names" || true
  done
  # Ours: a function fooAvx2 may have a fooAvx512 beside it (mangled name
  # lengths differ by two digits' worth).
  grep -oE '[A-Za-z_]+Avx2' "$tmp/run" | sed 's/Avx2$//' | sort -u | while read -r base; do
    grep -E "${base}Avx512" "$tmp/names" || true
  done
  # The ifunc resolvers: glibc runs each IRELATIVE relocation's at start-up.
  readelf -rW "$exe" | awk '/IRELATIV/ {print $NF}' | while read -r addr; do
    awk -v a="$(printf '%016x' "0x$addr")" '$1 == a {print $2; exit}' "$tmp/nm"
  done
  grep -E '^_GLOBAL__sub_I|_ifunc$|^_init$|^_fini$' "$tmp/names" || true
} | awk '!seen[$0]++' >"$tmp/list"
# Every alias of a listed symbol too: the linker matches the name it was given.
awk 'NR == FNR {want[$1]; next} $2 in want {addr[$1]} END {for (a in addr) print a}' \
  "$tmp/list" "$tmp/nm" | sort >"$tmp/addrs"
join "$tmp/addrs" "$tmp/nm" | cut -d' ' -f2 | cat "$tmp/list" - | awk '!seen[$0]++' >"$tmp/code"

valgrind --tool=lackey --trace-mem=yes --log-file="$tmp/trace" "$exe" >/dev/null 2>&1
nm -S --defined-only "$exe" | awk 'NF == 4 && $3 ~ /^[dDbBrRvV]$/' >"$tmp/data"
python3 - "$tmp/trace" "$tmp/data" >"$tmp/touched" <<'PY'
import bisect, re, sys
syms = sorted((int(a, 16), int(n, 16), name)
              for a, n, _, name in (line.split() for line in open(sys.argv[2])))
starts = [s[0] for s in syms]
written, read = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"^ ([SLM]) ([0-9a-f]+),", line)
    if not m:
        continue
    addr = int(m.group(2), 16)
    i = bisect.bisect_right(starts, addr) - 1
    if i < 0 or addr >= syms[i][0] + max(syms[i][1], 1):
        continue
    (read if m.group(1) == "L" else written).setdefault(syms[i][2], None)
print("\n".join(list(written) + [n for n in read if n not in written]))
PY
# Only what the commands' own link keeps: it drops unused sections, which the
# traced link keeps (glibc's wmemcmp and its resolver, for one). What it keeps
# does not depend on the order, so the list does not depend on itself.
cmake --preset release >/dev/null
cmake --build --preset release --target calldata-test >/dev/null
nm --defined-only build/bin/calldata-test | awk 'NF == 3 {print $3}' | sort -u >"$tmp/kept"
cat "$tmp/code" "$tmp/touched" | awk 'NF && !seen[$0]++' |
  awk 'NR == FNR {kept[$1]; next} $1 in kept' "$tmp/kept" - >"$out"
echo "$out: $(wc -l <"$out") symbols"
