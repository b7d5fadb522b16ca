#!/usr/bin/env bash
# The suite passes with every variable of tests/caller-environment.txt set to its wrong value.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

mapfile -t hostile < <(sed 's/#.*//; /^[[:space:]]*$/d' tests/caller-environment.txt)
[ "${#hostile[@]}" -gt 0 ]
printf 'set: %s\n' "${hostile[@]}"
tree=build/ci-hostile_environment
cmake --preset default -B "$tree" --fresh >/dev/null
cmake --build "$tree" >/dev/null
logged "$scratch/tests" env "${hostile[@]}" ctest --test-dir "$tree" --output-on-failure \
  --no-tests=error
grep 'tests passed' "$scratch/tests"
