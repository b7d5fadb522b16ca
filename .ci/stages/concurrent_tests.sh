#!/usr/bin/env bash
# Two build trees' test runs at once pass: no test uses a fixed name outside its tree.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

for compiler in gcc clang; do
  cmake --preset default -B "build/ci-concurrent_tests-$compiler" --fresh \
    -DCMAKE_C_COMPILER=$compiler -DCMAKE_CXX_COMPILER="${compiler/gcc/g}++" >/dev/null
  cmake --build "build/ci-concurrent_tests-$compiler" >/dev/null
done
ctest --test-dir build/ci-concurrent_tests-gcc >"$scratch/first.log" 2>&1 &
first=$!
status=0
ctest --test-dir build/ci-concurrent_tests-clang >"$scratch/second.log" 2>&1 || status=$?
wait "$first" || status=1
if [ "$status" -ne 0 ]; then
  tail -n 30 "$scratch/first.log" "$scratch/second.log"
  exit 1
fi
grep -h 'tests passed' "$scratch/first.log" "$scratch/second.log"
