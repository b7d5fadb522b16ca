#!/usr/bin/env bash
# Two build trees' test runs at once pass: no test uses a fixed name outside its tree.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

for compiler in gcc clang; do
  cmake --preset default -B "build/ci-concurrent_tests-$compiler" --fresh \
    -DCMAKE_C_COMPILER=$compiler -DCMAKE_CXX_COMPILER="${compiler/gcc/g}++" >/dev/null
  cmake --build "build/ci-concurrent_tests-$compiler" >/dev/null
done
logged "$scratch/first.log" ctest --test-dir build/ci-concurrent_tests-gcc &
first=$!
status=0
logged "$scratch/second.log" ctest --test-dir build/ci-concurrent_tests-clang || status=$?
wait "$first" || status=1
[ "$status" -eq 0 ]
grep -h 'tests passed' "$scratch/first.log" "$scratch/second.log"
