#!/usr/bin/env bash
# The README's usual build with g++ and clang, and the debug, release and minsizerel presets.
# In fresh clones for the README's line; every test, no warning (CMakePresets.json says what each
# preset holds: Debug with clang, the shared C++ runtime and the benchmarks; Release with absolute
# install directories; MinSizeRel in Debian's library directory, without build IDs).
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

line=$(fenced_block README.md "Requirements and other builds" 3)
for pair in "gcc g++" "clang clang++"; do
  read -r cc cxx <<<"$pair"
  git clone -q . "$scratch/readme-$cc"
  echo "+ CC=$cc CXX=$cxx $line"
  (cd "$scratch/readme-$cc" && CC=$cc CXX=$cxx bash -c "$line") >"$scratch/readme-$cc.log"
  grep 'tests passed' "$scratch/readme-$cc.log"
  no_warnings "$scratch/readme-$cc.log"
done

workflows debug minsizerel
no_warnings "$scratch/debug.log"
no_warnings "$scratch/minsizerel.log"
# Release with absolute install directories, outside the prefix and, as CMake wants them, the
# source and build trees.
tree=build/ci-typed_builds-release
echo "+ cmake --preset release -B $tree (absolute install directories)"
cmake --preset release -B "$tree" --fresh -DCMAKE_INSTALL_LIBDIR="$scratch/absolute/lib" \
  -DCMAKE_INSTALL_INCLUDEDIR="$scratch/absolute/include" >"$scratch/release.log"
cmake --build "$tree" >>"$scratch/release.log"
ctest --test-dir "$tree" --output-on-failure --no-tests=error >>"$scratch/release.log"
grep 'tests passed' "$scratch/release.log"
no_warnings "$scratch/release.log"
readelf -d build/debug/astdemo/astdemo | grep -q 'NEEDED.*libstdc++'
echo "debug: the program needs the shared C++ runtime"
if readelf -n build/minsizerel/astdemo/astdemo | grep -q 'Build ID'; then
  echo "minsizerel: the program has a build ID" >&2
  exit 1
fi
echo "minsizerel: no build ID"
