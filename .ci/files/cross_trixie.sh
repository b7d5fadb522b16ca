#!/usr/bin/env bash
# Runs inside the cross_trixie stage's Debian 13 chroot: each cross preset named, configured,
# built and tested in /src, its log in /src/build/<preset>.log.
set -euo pipefail
cd /src
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2}
g++ --version | head -n 1
cmake --version | head -n 1
qemu-arm --version | head -n 1
qemu-ppc64le-static --version | head -n 1
mkdir -p build
for preset in "$@"; do
  log=build/$preset.log
  status=0
  cmake --workflow --preset "$preset" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$preset: failed (status $status)" >&2
    exit 1
  fi
  echo "$preset: $(grep -E 'tests passed' "$log")"
done
