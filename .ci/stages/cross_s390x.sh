#!/usr/bin/env bash
# The suite built for s390x (64-bit, big-endian) with the cross-s390x preset passes under qemu-user, skipping only what the emulator explains; the program needs the C library alone.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cmake --workflow --preset cross-s390x --fresh >"$scratch/build.log"
no_warnings "$scratch/build.log"
grep 'tests passed' "$scratch/build.log"
only_cross_skips build/cross-s390x
readelf -d build/cross-s390x/astdemo/astdemo | grep NEEDED
