#!/usr/bin/env bash
# The whole test suite: a release build, an ASan+UBSan build and a TSan build,
# each with every test, then each fuzz target briefly on its seed corpus.
# FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in release asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" | tee -a "$log"
done
seconds=${FUZZ_SECONDS:-30}
fuzzed=0
if [ "$seconds" != 0 ]; then
  echo "== fuzz"
  tools/fuzz.sh "$seconds" | tee -a "$log"
  fuzzed=$(grep -c '^fuzz .*: ok' "$log" || true)
fi
# One closing line over every build's tests and the fuzz runs (a failure has
# already stopped the script).
ran=$(grep -o 'tests failed out of [0-9]*' "$log" | awk '{n += $5} END {print n + 0}')
echo "all: $((ran + fuzzed)) passed, 0 failed"
