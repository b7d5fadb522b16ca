#!/usr/bin/env bash
# Valgrind's memcheck finds nothing in the program and every test program of a default build.
# It follows the programs they start, but not the compiler, binutils, python3 or strace.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

tree=build/ci-memcheck
cmake --preset default -B "$tree" --fresh >/dev/null
cmake --build "$tree" >/dev/null
# The installed trees that the install test uses, which ctest's fixtures make.
ctest --test-dir "$tree" -R '^(install_tree|install_tree_under_usr|consumer_cmake_package)$' \
  >/dev/null
# The commas are valgrind's own lists of leak kinds. Valgrind would free the C library's
# resources as a process ends, flushing the stdio buffers of one that ends without them. The unit
# tests' own malloc stays theirs, not valgrind's.
# shellcheck disable=SC2054
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  --soname-synonyms=somalloc=nouserintercepts --run-libc-freeres=no)
"${memcheck[@]}" "$tree/astdemo/astdemo"
# Left to the other stages: valgrind's own memory shares the address space that some tests cap
# a little above what the process holds, its own files the file-size limit of others, and its own
# mappings the system-call filter that refuses the program's small one.
skip='*/env,*/readelf,*/nm,*python3*,*/strace,*/stdbuf,*/ld-linux*,*/cc,*gcc*'
filter='-SharedTrees/CappedAddressSpaceDeathTest.*/text_that_cannot_exist:FileSizeLimit.*'
filter+=':Calls/ClaimMemoryRefused.*/mapping_refused'
logged_lines=+1 # valgrind's findings come first, the tests' summary after them
for test in "$tree"/tests/*_test "$tree"/tests/fuzz/*_test; do
  # The fault test preloads a malloc of its own into the program and the allocation test links
  # one, which valgrind's would replace; the install test starts compilers and packagers, which
  # are not ours to check.
  case "$(basename "$test")" in
    allocation_test) continue ;;
    fault_test | install_test) children=no ;;
    *) children=yes ;;
  esac
  logged "$scratch/memcheck.log" "${memcheck[@]}" --trace-children="$children" \
    --trace-children-skip="$skip" "$test" --gtest_brief=1 --gtest_filter="$filter"
  echo "valgrind: $(basename "$test") clean"
done
