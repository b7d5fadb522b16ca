#!/usr/bin/env bash
# The README's usual CMake build as written, in fresh clones with g++ and clang, and the presets of the other build types (Debug with clang, the shared C++ runtime and the benchmarks; Release with absolute install directories; MinSizeRel in Debian's library directory without build IDs): every test, no warning.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

line=$(grep -m1 '^cmake -S \. -B build ' README.md)
for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  git clone -q . "$scratch/readme-$cc"
  echo "+ CC=$cc CXX=$cxx $line"
  (cd "$scratch/readme-$cc" && CC=$cc CXX=$cxx bash -c "$line") >"$scratch/readme-$cc.log"
  grep 'tests passed' "$scratch/readme-$cc.log"
  no_warnings "$scratch/readme-$cc.log"
done

for preset in debug release minsizerel; do
  echo "+ cmake --workflow --preset $preset --fresh"
  cmake --workflow --preset "$preset" --fresh >"$scratch/$preset.log"
  grep 'tests passed' "$scratch/$preset.log"
  no_warnings "$scratch/$preset.log"
done
readelf -d build/debug/astdemo/astdemo | grep -q 'NEEDED.*libstdc++'
echo "debug: the program needs the shared C++ runtime"
if readelf -n build/minsizerel/astdemo/astdemo | grep -q 'Build ID'; then
  echo "minsizerel: the program has a build ID" >&2
  exit 1
fi
echo "minsizerel: no build ID"
