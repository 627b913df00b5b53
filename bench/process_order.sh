#!/usr/bin/env bash
# Writes rollup/cmd/startup_order.txt: the functions one calldata-test run
# executes, which the commands' link places side by side so that a run faults
# in a few pages of code instead of pages spread over the whole text.
#   bench/process_order.sh
# The list is callgrind's (every function run, start-up and exit included),
# plus what valgrind cannot show: the AVX-512 and EVEX variants chosen on real
# hardware (valgrind reports no AVX-512, so it runs the AVX2 ones), the ifunc
# resolvers glibc's static start-up calls for every IRELATIVE relocation, and
# the static constructors. Symbols a later build lacks are skipped by the linker.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target calldata-test >/dev/null
exe=build/bin/calldata-test
out=rollup/cmd/startup_order.txt
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

valgrind --tool=callgrind --demangle=no --callgrind-out-file="$tmp/cg" "$exe" >/dev/null 2>&1
grep -oE '^c?fn=\([0-9]+\) .*' "$tmp/cg" | sed -E 's/^c?fn=\([0-9]+\) //; s/'"'"'[0-9]+$//' |
  grep -vE '^0x|^\(below main\)' | awk '!seen[$0]++' >"$tmp/run"
nm "$exe" | awk 'NF == 3 {print $1, $3}' | sort >"$tmp/nm"
cut -d' ' -f2 "$tmp/nm" | sort -u >"$tmp/names"

{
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
join "$tmp/addrs" "$tmp/nm" | cut -d' ' -f2 | cat "$tmp/list" - | awk '!seen[$0]++' >"$out"
echo "$out: $(wc -l <"$out") symbols"
