#!/usr/bin/env bash
# AddressSanitizer with UndefinedBehaviorSanitizer (g++) and ThreadSanitizer (clang) find nothing.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

for preset in asan tsan; do
  echo "+ cmake --workflow --preset $preset --fresh"
  cmake --workflow --preset "$preset" --fresh >"$scratch/$preset.log" || {
    tail -n 60 "$scratch/$preset.log"
    exit 1
  }
  echo "$preset: $(grep 'tests passed' "$scratch/$preset.log")"
done
