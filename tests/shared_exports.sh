#!/usr/bin/env bash
# A shared build's libraries: each has the SONAME of the major version, and
# exports its marked API only; what it compiled in from fmt's headers (113
# functions in libchainkit_common) stays hidden.
#   shared_exports.sh BUILD_DIR MAJOR
set -euo pipefail
build=$1 major=$2
mapfile -t libs < <(find "$build" -name 'libchainkit_*.so' -not -path '*/consumer-work/*' | sort)
[ ${#libs[@]} -gt 0 ] || { echo "no shared libraries under $build"; exit 1; }
status=0
for lib in "${libs[@]}"; do
  name=$(basename "$lib")
  soname=$(readelf -dW "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" != "$name.$major" ]; then
    echo "$name: SONAME '$soname', want $name.$major"
    status=1
  fi
  if [ "$(nm -DC --defined-only "$lib" | grep -c " fmt::" || true)" -ne 0 ]; then
    echo "$name exports fmt's functions:"
    nm -DC --defined-only "$lib" | grep ' fmt::' | head -3
    status=1
  fi
done
common=$(find "$build" -name 'libchainkit_common.so' -not -path '*/consumer-work/*')
if [ "$(nm -C --defined-only "$common" | grep -c " fmt::" || true)" -eq 0 ]; then
  echo "libchainkit_common.so has no fmt code at all: the check above proves nothing"
  status=1
fi
[ $status -eq 0 ] && echo "${#libs[@]} shared libraries: SONAME .so.$major, fmt's code hidden"
exit $status
