#!/usr/bin/env bash
# The README's Quick start as written, with g++ and clang: the line, every test, no warning.
# In fresh clones, its one block of exactly two lines; and the program built without GoogleTest.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

mapfile -t lines < <(fenced_block README.md "Quick start")
[ "${#lines[@]}" -eq 2 ]                                # the section's one block, of two lines
[ "${lines[1]}" = "cmake --workflow --preset default" ] # the second builds and runs every test

for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  clone="$scratch/quick-start-$cc" log="$scratch/quick-start-$cc.log"
  git clone -q . "$clone"
  echo "+ CC=$cc CXX=$cxx ${lines[0]}"
  (cd "$clone" && CC=$cc CXX=$cxx bash -c "${lines[0]}") | tee "$log"
  [ "$(tail -n 1 "$log")" = "$expected_line" ]
  echo "+ CC=$cc CXX=$cxx ${lines[1]}"
  (cd "$clone" && CC=$cc CXX=$cxx bash -c "${lines[1]}") | tee -a "$log" | grep 'tests passed'
  no_warnings "$log"
done

cmake -S . -B "$scratch/no-gtest" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$scratch/no-gtest" --target astdemo >/dev/null
[ "$("$scratch/no-gtest/astdemo/astdemo")" = "$expected_line" ]
echo "without GoogleTest the program builds and runs"
