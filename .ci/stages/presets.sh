#!/usr/bin/env bash
# The dev (g++), clang and clang-libcxx (LLVM's libc++) presets, warnings as errors: all tests pass.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

workflows dev clang clang-libcxx
