#!/usr/bin/env bash
# Runs inside the cross_trixie stage's Debian 13 chroot: each cross preset named, configured,
# built and tested in /src, its log in /src/build/<preset>.log.
# shellcheck source=.ci/lib.sh
source /src/.ci/lib.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2}
g++ --version | head -n 1
cmake --version | head -n 1
qemu-arm --version | head -n 1
qemu-ppc64le-static --version | head -n 1
mkdir -p build
for preset in "$@"; do
  log=build/$preset.log
  logged "$log" cmake --workflow --preset "$preset"
  echo "$preset: $(grep -E 'tests passed' "$log")"
done
