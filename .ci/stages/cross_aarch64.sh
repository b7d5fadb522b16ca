#!/usr/bin/env bash
# The cross-aarch64 preset's suite passes under qemu-user, skipping only for the emulator; so do
# the tests that compile, link or read files for the target in the cross-aarch64-clang preset's.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cross_workflow cross-aarch64

# clang compiles for the target that the build gives it, and its tools read the files: the tests
# that call the compiler or read ELF files, and the install tests, which need only the product.
preset=cross-aarch64-clang
{
  cmake --preset "$preset" --fresh
  cmake --build --preset "$preset" --target astdemo astdemo_manual_page sidecar elf_test \
    install_test
  ctest --preset "$preset" -L '^(elf_test|install_test|install)$'
} >"$scratch/$preset.log" 2>&1 || {
  tail -n 60 "$scratch/$preset.log"
  exit 1
}
echo "$preset: $(grep 'tests passed' "$scratch/$preset.log")"
no_warnings "$scratch/$preset.log"
only_cross_skips "build/$preset"
