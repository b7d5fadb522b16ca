#!/usr/bin/env bash
# The Debian recipe's packages installed, used as a user would, and purged without a trace.
# astdemo on PATH, its manual page, pkg-config and CMake consumers, dpkg-shlibdeps' dependency.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

if [ "$may_install" != true ]; then
  echo "skipped: it installs packages (set CI=true or pass --install-packages to .ci/run)"
  exit 0
fi
for name in "${deb_packages[@]}"; do
  if dpkg-query -W -f '${Status}' "$name" 2>/dev/null | grep -q ' installed$'; then
    echo "skipped: $name is installed already, and this stage removes what it installs"
    exit 0
  fi
done

# The packages as the README makes them; the packages stage runs their tests.
line=$(fenced_block README.md Packages)
git clone -q . "$scratch/astdemo"
(cd "$scratch/astdemo" && DEB_BUILD_OPTIONS=nocheck logged "$scratch/build.log" bash -c "$line")
debs=("$scratch"/*.deb)
[ "${#debs[@]}" -eq "${#deb_packages[@]}" ]
work="$scratch/round-trip"
mkdir -p "$work"
dpkg -i "${debs[@]}"
set +e
(
  set -euo pipefail
  unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
  source=$PWD
  cd "$work"
  [ "$(astdemo)" = "$expected_line" ]
  man -w astdemo
  # shellcheck disable=SC2046
  cc "$source/tests/consumer/sidecar_consumer.c" $(pkg-config --cflags --libs sidecar) \
    -o consumer-pkg-config
  [ "$(pkg-config --cflags --libs sidecar | xargs)" = "-lsidecar" ]
  [ "$(./consumer-pkg-config | grep -c 'executing the function...')" = 3 ]
  cmake -S "$source/tests/consumer" -B consumer-cmake -G Ninja >/dev/null
  cmake --build consumer-cmake >/dev/null
  [ "$(./consumer-cmake/sidecar_consumer | grep -c 'executing the function...')" = 3 ]
  mkdir -p debian
  echo "Source: consumer" >debian/control
  dpkg-shlibdeps -O consumer-pkg-config 2>/dev/null | tee shlibdeps
  grep -q 'libsidecar (>= 0.1.0)' shlibdeps
  echo "installed: astdemo from PATH, its manual page, both consumers, their dependency"
)
status=$?
dpkg --purge "${deb_packages[@]}" || status=1
set -e
for deb in "${debs[@]}"; do
  while read -r file; do
    file=${file#.}
    if [ -n "$file" ] && [ ! -d "$file" ] && [ -e "$file" ]; then
      echo "left after purge: $file" >&2
      status=1
    fi
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
done
[ "$status" -eq 0 ]
echo "purged: no file left"
