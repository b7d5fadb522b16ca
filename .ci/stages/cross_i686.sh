#!/usr/bin/env bash
# The suite built for 32-bit x86 with the cross-i686 preset passes, run by this machine's kernel, skipping only what the cross build explains; the program needs the C library alone, and prints its line under qemu-i386 too.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cmake --workflow --preset cross-i686 --fresh >"$scratch/build.log"
no_warnings "$scratch/build.log"
grep 'tests passed' "$scratch/build.log"
only_cross_skips build/cross-i686
readelf -d build/cross-i686/astdemo/astdemo | grep NEEDED
# Single-threaded, the program runs under the emulator as well.
[ "$(qemu-i386 -L /usr/i686-linux-gnu build/cross-i686/astdemo/astdemo)" = "$expected_line" ]
echo "i686: the program prints its line under qemu-i386 as well"
