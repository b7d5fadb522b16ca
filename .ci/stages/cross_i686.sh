#!/usr/bin/env bash
# The cross-i686 preset's suite passes, skipping only for the cross build; qemu-i386 runs it too.
# This machine's kernel runs the build's programs itself, so no emulator is named.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cross_workflow cross-i686
# Single-threaded, the program runs under the emulator as well.
[ "$(qemu-i386 -L /usr/i686-linux-gnu build/cross-i686/astdemo/astdemo)" = "$expected_line" ]
echo "i686: the program prints its line under qemu-i386 as well"
