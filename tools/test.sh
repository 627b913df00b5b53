#!/usr/bin/env bash
# The whole test suite: a release build, the same with shared libraries and
# with clang, an ASan+UBSan build and a TSan build, each with every test, the API reference
# (which fails on any Doxygen warning), then each fuzz target briefly on its
# seed corpus.
# FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips it).
# Every phase says what it does and when it starts; builds print a line a
# step and ctest a line a test, so no stretch passes silently.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
out=$(mktemp)
trap 'rm -f "$log" "$out"' EXIT
start=$(date +%s)
phase() {
  local s=$(($(date +%s) - start))
  printf '== %s (at %d:%02d)\n' "$*" $((s / 60)) $((s % 60))
}
for preset in release shared clang asan tsan; do
  phase "$preset: configure"
  cmake --preset "$preset" >/dev/null
  phase "$preset: build"
  cmake --build --preset "$preset"
  phase "$preset: tests, a line each as it ends"
  ctest --preset "$preset" | tee "$out"
  cat "$out" >>"$log"
  # The suites with vector steps run once per width (name@width); a width
  # this CPU lacks is skipped, and said so here.
  lacking=$(grep -oE '[A-Za-z0-9_]+@[a-z0-9]+ \(Skipped\)' "$out" | sed -E 's/.*@([a-z0-9]+).*/\1/' |
    sort -u | tr '\n' ' ' || true)
  if [ -n "$lacking" ]; then
    echo "$preset: this CPU lacks the vector widths ${lacking% }: their runs were skipped, so those steps ran in no test here"
  fi
done
phase "docs: the API reference"
cmake --build --preset docs
seconds=${FUZZ_SECONDS:-30}
fuzzed=0
if [ "$seconds" != 0 ]; then
  phase "fuzz: build, then every target for $seconds s, all at once"
  tools/fuzz.sh "$seconds" | tee -a "$log"
  fuzzed=$(grep -c '^fuzz .*: ok' "$log" || true)
fi
# One closing line over every build's tests and the fuzz runs (a failure has
# already stopped the script).
ran=$(grep -o 'tests failed out of [0-9]*' "$log" | awk '{n += $5} END {print n + 0}')
skipped=$(grep -cE '^\s+[0-9]+ - .*\(Skipped\)' "$log" || true)
phase "done"
echo "all: $((ran - skipped + fuzzed)) passed, $skipped skipped, 0 failed"
