#!/usr/bin/env bash
# clang-format over every C and C++ source git knows of (tracked, or new and
# not ignored), by .clang-format.
#   tools/format.sh          reformat in place
#   tools/format.sh --check  change nothing; list the files that differ, fail if any
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.c' '*.h' '*.cpp' '*.hpp')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  # Only the files that differ are rewritten, so a build does not redo the rest.
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" 2>/dev/null || clang-format -i "$f"
  done
fi
