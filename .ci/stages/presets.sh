#!/usr/bin/env bash
# The dev (g++) and clang presets, warnings as errors: every test passes.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

for preset in dev clang; do
  echo "+ cmake --workflow --preset $preset --fresh"
  cmake --workflow --preset "$preset" --fresh >"$scratch/$preset.log" || {
    tail -n 40 "$scratch/$preset.log"
    exit 1
  }
  echo "$preset: $(grep 'tests passed' "$scratch/$preset.log")"
done
