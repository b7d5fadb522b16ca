#!/usr/bin/env bash
# The cross-s390x preset's suite (big-endian) passes under qemu, skipping only for the emulator.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cmake --workflow --preset cross-s390x --fresh >"$scratch/build.log"
no_warnings "$scratch/build.log"
grep 'tests passed' "$scratch/build.log"
only_cross_skips build/cross-s390x
readelf -d build/cross-s390x/astdemo/astdemo | grep NEEDED
