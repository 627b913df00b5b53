#!/usr/bin/env bash
# Fails where a result is returned as a braced pair whose error is an empty
# brace pair: the untyped braces make std::pair take its const-reference
# constructor and copy the value. `chainkit::Ok(value)` moves it.
set -euo pipefail
cd "$1"
if git ls-files -- '*.cpp' '*.hpp' >/dev/null 2>&1; then
  files=$(git ls-files -- '*.cpp' '*.hpp')
else
  files=$(find . -name build\* -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print)
fi
# shellcheck disable=SC2086
if hits=$(grep -nE '^\s*(if \(.*\) )?return \{[^{}].*, \{\}\};' $files); then
  echo "results that copy their value (use chainkit::Ok):"
  echo "$hits"
  exit 1
fi
