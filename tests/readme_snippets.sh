#!/usr/bin/env bash
# Every ```cpp and ```cmake block of README.md is cut from a file under
# examples/ (which the tests build and run): its lines stand in one such file
# in the same order, consecutively, except where a line "// ..." (cmake:
# "# ...") marks lines left out. Indentation does not count.
#   readme_snippets.sh ROOT
set -euo pipefail
cd "$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each block to $tmp/<readme line>.<language>.
awk -v dir="$tmp" '
  /^```(cpp|cmake)$/ { lang = substr($0, 4); file = dir "/" NR "." lang; next }
  /^```/ && file { close(file); file = ""; next }
  file { print > file }' README.md

# True when snippet $1 is cut from file $2 (left-out markers: $3).
cut_from() {
  awk -v marker="$3" '
    BEGIN { seg = 0; nseg = 0 }
    function norm(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    FNR == NR { l = norm($0); if (l == marker) { seg++; next }
                if (l == "" && !(seg in len)) next
                n[seg, len[seg]++] = l; nseg = seg + 1; next }
    { f[nf++] = norm($0) }
    END {
      at = 0
      for (s = 0; s < nseg; s++) {
        while (len[s] > 0 && n[s, len[s] - 1] == "") len[s]--
        found = 0
        for (; at + len[s] <= nf; at++) {
          ok = 1
          for (i = 0; i < len[s] && ok; i++) if (f[at + i] != n[s, i]) ok = 0
          if (ok) { found = 1; at += len[s]; break }
        }
        if (!found) exit 1
      }
    }' "$1" "$2"
}

status=0
checked=0
for snippet in "$tmp"/*; do
  [ -e "$snippet" ] || continue
  name=$(basename "$snippet")
  line=${name%%.*} lang=${name#*.}
  if [ "$lang" = cpp ]; then
    marker="// ..."
    mapfile -t files < <(find examples -name '*.cpp' -o -name '*.hpp')
  else
    marker="# ..."
    mapfile -t files < <(find examples -name CMakeLists.txt -o -name '*.cmake')
  fi
  found=""
  for f in "${files[@]}"; do
    if cut_from "$snippet" "$f" "$marker"; then found=$f; break; fi
  done
  checked=$((checked + 1))
  if [ -z "$found" ]; then
    echo "README.md:$line: this $lang block is not cut from any file under examples/:"
    cat "$snippet"
    status=1
  fi
done
[ "$checked" -gt 0 ] || { echo "README.md has no cpp or cmake blocks"; exit 1; }
exit $status
