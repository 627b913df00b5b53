#!/usr/bin/env bash
# Runs libFuzzer targets on their seed corpora.
#   tools/fuzz.sh SECONDS [TARGET...]   (no target: every target, all at once)
# Builds the fuzz preset first. New inputs go to fuzz-out/<target>/, never into
# the committed seeds. Any crash, sanitizer report or leak fails the run.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
seconds=${1:?usage: tools/fuzz.sh SECONDS [TARGET...]}
shift
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
pids=()
for t in "${targets[@]}"; do
  mkdir -p "fuzz-out/$t/corpus"
  ( cd "fuzz-out/$t" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "../../build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 corpus "../../fuzz/corpus/$t" >log 2>&1 ) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "fuzz-out/$t/log" | grep -o '[0-9]*$') runs in ${seconds}s)"
  else
    echo "fuzz $t: FAILED"; tail -n 60 "fuzz-out/$t/log"; status=1
  fi
done
exit $status
