#!/usr/bin/env bash
# Code that must not compile, each case for its own reason, in two compiles
# (syntax only, warnings as errors) however many cases there are:
#   compile_cases.sh CXX SOURCE CASES [FLAGS...]
# SOURCE holds blocks "#if CASE(n)" ... "#endif" (no #if nested inside). With
# only case 0, the same code done right, it must compile. With every other
# case at once it must fail, and each case n of CASES ("n=regex", separated
# by "|") must draw a message matching its regex: a diagnostic belongs to the
# case whose lines the last location in SOURCE before it points into.
set -euo pipefail
cxx=$1 source=$2 cases=$3
shift 3
compile() { "$cxx" -std=c++20 -fsyntax-only -Wall -Werror "$@" "$source" 2>&1; }

if ! out=$(compile "-DCASE(n)=((n) == 0)" "$@"); then
  printf 'case 0 of %s does not compile:\n%s\n' "$source" "$out"
  exit 1
fi
if out=$(compile "-DCASE(n)=((n) != 0)" "$@"); then
  printf 'the bad cases of %s compiled\n' "$source"
  exit 1
fi

# "first last n" for each block, from the source's own lines. clang names the
# line in SOURCE after a diagnostic from a template ("note: in instantiation
# ... requested here"), g++ before it: such a note claims the lines since the
# last location in SOURCE.
blocks=$(awk '/^#if CASE\([0-9]+\)/ { match($0, /[0-9]+/); n = substr($0, RSTART, RLENGTH); start = NR }
              /^#endif/ && start { print start, NR, n; start = 0 }' "$source")
# Each line of the output, prefixed with the case it belongs to (0: none yet).
attributed=$(awk -v src="$source" -v blocks="$blocks" '
  BEGIN { nb = split(blocks, b, /[ \n]/) }
  function flush(c) { for (k = 1; k <= held; ++k) print (c ? c : 0) "\t" kept[k]; held = 0 }
  index($0, src ":") == 1 {
    rest = substr($0, length(src) + 2)
    if (match(rest, /^[0-9]+:/)) {
      line = substr(rest, 1, RLENGTH - 1) + 0
      for (i = 1; i + 2 <= nb; i += 3)
        if (line >= b[i] && line <= b[i + 1]) current = b[i + 2]
      flush(/note: in instantiation of .* requested here/ ? current : previous)
      print current "\t" $0
      previous = current
      next
    }
  }
  { kept[++held] = $0 }
  END { flush(previous) }' <<<"$out")

status=0
IFS='|' read -ra wanted <<<"$cases"
for c in "${wanted[@]}"; do
  n=${c%%=*} want=${c#*=}
  text=$(awk -F'\t' -v n="$n" '$1 == n { sub(/^[^\t]*\t/, ""); print }' <<<"$attributed")
  if [ -z "$text" ]; then
    printf 'case %s of %s compiled (no diagnostic points into it)\n' "$n" "$source"
    status=1
  elif ! grep -qE -- "$want" <<<"$text"; then
    printf 'case %s of %s failed without a match for %s:\n%s\n' "$n" "$source" "$want" "$text"
    status=1
  fi
done
exit $status
