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
env "${hostile[@]}" ctest --test-dir "$tree" --output-on-failure --no-tests=error \
  >"$scratch/tests" || {
  tail -n 60 "$scratch/tests"
  exit 1
}
grep 'tests passed' "$scratch/tests"
