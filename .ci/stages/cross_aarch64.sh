#!/usr/bin/env bash
# The cross-aarch64 preset's suite passes under qemu-user, skipping only for the emulator.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cmake --workflow --preset cross-aarch64 --fresh >"$scratch/build.log"
no_warnings "$scratch/build.log"
grep 'tests passed' "$scratch/build.log"
only_cross_skips build/cross-aarch64
readelf -d build/cross-aarch64/astdemo/astdemo | grep NEEDED
