#!/usr/bin/env bash
# Checks the public headers as a user gets them (an installed include/ folder,
# or a build's include/ of links to them):
#   - the first line of each is "// SPDX-License-Identifier: Apache-2.0";
#   - each declaration that a shared build must export carries CHAINKIT_API
#     (tools/api_marks.py: functions not defined inline, extern variables,
#     classes); tools/api_marks.py --fix adds the missing marks.
#   tools/header_check.sh INCLUDE_DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t headers < <(find "$dir" -name '*.hpp' | sort)
if [ ${#headers[@]} -eq 0 ]; then
  echo "no headers under $dir"
  exit 1
fi
status=0
for h in "${headers[@]}"; do
  if [ "$(head -n 1 "$h")" != "// SPDX-License-Identifier: Apache-2.0" ]; then
    echo "$h: the first line is not // SPDX-License-Identifier: Apache-2.0"
    status=1
  fi
done
# Through the links to the sources, so that the lines named are the sources'.
mapfile -t sources < <(for h in "${headers[@]}"; do readlink -f "$h"; done)
python3 "$here/api_marks.py" --check "${sources[@]}" || status=1
[ $status -eq 0 ] && echo "${#headers[@]} headers: licence line and export marks in place"
exit $status
