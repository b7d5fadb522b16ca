#!/usr/bin/env bash
# Runs inside the cross_trixie stage's Debian 13 tree: each preset named, configured, built and
# tested in /src, its log in /src/build/<preset>.log.
# shellcheck source=.ci/lib.sh
source /src/.ci/lib.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2}
g++ --version | head -n 1
clang++ --version | head -n 1
cmake --version | head -n 1
qemu-arm --version | head -n 1
loongarch64-linux-gnu-g++ --version | head -n 1
qemu-ppc64le-static --version | head -n 1
mkdir -p build

# GoogleTest for a port, whose libgtest-dev the archive does not serve: Debian's googletest
# sources built with the port's toolchain file, installed where CMake finds a library of that
# architecture.
googletest_for() {
  local tree=/tmp/googletest-$1
  cmake -S /usr/src/googletest -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="/src/cmake/toolchains/$1.cmake" \
    -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR="lib/$1" &&
    cmake --build "$tree" && cmake --install "$tree"
}

for preset in "$@"; do
  log=build/$preset.log
  if [ "$preset" = cross-loong64 ]; then
    logged build/googletest-loongarch64-linux-gnu.log googletest_for loongarch64-linux-gnu
    echo "GoogleTest $(dpkg-query -W -f '${Version}' googletest) for loong64, from its sources"
  fi
  logged "$log" cmake --workflow --preset "$preset"
  echo "$preset: $(grep -E 'tests passed' "$log")"
done
