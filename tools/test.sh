#!/usr/bin/env bash
# The whole test suite: a release build, an ASan+UBSan build and a TSan build,
# each with every test, then each fuzz target briefly on its seed corpus.
# FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in release asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
seconds=${FUZZ_SECONDS:-30}
if [ "$seconds" != 0 ]; then
  echo "== fuzz"
  tools/fuzz.sh "$seconds"
fi
