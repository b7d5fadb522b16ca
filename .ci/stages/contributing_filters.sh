#!/usr/bin/env bash
# Each command of CONTRIBUTING.md's Running tests passes and selects at least one test.
# Run as written in a fresh clone with the dev preset configured.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

mapfile -t commands < <(fenced_block CONTRIBUTING.md "Running tests")
[ "${#commands[@]}" -gt 0 ]
clone="$scratch/astdemo"
git clone -q . "$clone"
(cd "$clone" && cmake --preset dev >/dev/null)
for line in "${commands[@]}"; do
  command=${line%%#*}
  echo "+ $command"
  (cd "$clone" && logged "$scratch/out" bash -c "$command")
  # ctest's count, or GoogleTest's.
  count=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p
    s/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$scratch/out" | tail -n 1)
  echo "selects ${count:-no} tests"
  [ "${count:-0}" -ge 1 ]
done
