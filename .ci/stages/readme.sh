#!/usr/bin/env bash
# The README's install, uninstall, linking and C examples as written, and its list of tools.
# In a fresh clone: the install and uninstall around a test run, the library linked by hand and
# with pkg-config against that install, the C examples compiled with both compilers, and its
# list of the tests' tools in CI's packages and the Debian recipe's build dependencies.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

clone="$scratch/astdemo" home="$scratch/home"
git clone -q . "$clone"
mkdir -p "$home"
fence='```'
mapfile -t install < <(sed -n '/^## Install and uninstall/,/^## /p' README.md |
  sed -n "/^${fence}sh\$/,/^${fence}\$/p" | sed -n '2,3p')
# shellcheck disable=SC2016 # the line as the README writes it
[ "${install[1]}" = 'cmake --install build/default --prefix "$HOME/.local"' ]
uninstall=$(grep -m1 '^xargs .*install_manifest.txt' README.md)
for line in "${install[@]}"; do
  echo "+ $line"
  (cd "$clone" && HOME=$home bash -c "$line") >/dev/null
done
cp "$clone/build/default/install_manifest.txt" "$scratch/installed"
(cd "$clone" && ctest --preset default >/dev/null)
cmp -s "$clone/build/default/install_manifest.txt" "$scratch/installed"
echo "the tests keep their own installs out of the manifest"

link=$(grep -m1 '^cc -I.* main\.c -L' README.md)
run=$(grep -m1 '^LD_LIBRARY_PATH=.* \./main$' README.md)
pkg_config=$(grep -m1 '^cc main\.c .*pkg-config' README.md)
mkdir -p "$scratch/by-hand"
cp tests/consumer/sidecar_consumer.c "$scratch/by-hand/main.c"
for compiler in gcc clang; do
  (
    cd "$scratch/by-hand" || exit
    export PREFIX=$home/.local PKG_CONFIG_PATH=$home/.local/lib/pkgconfig
    rm -f main
    bash -c "${link/#cc /$compiler }"
    [ "$(bash -c "$run" | grep -c 'executing the function...')" -ge 1 ]
    rm -f main
    bash -c "${pkg_config/#cc /$compiler }"
    [ "$(LD_LIBRARY_PATH=$PREFIX/lib ./main | grep -c 'executing the function...')" -ge 1 ]
  )
  echo "linked by hand and with pkg-config, and ran: $compiler"
done

echo "+ $uninstall"
(cd "$clone" && HOME=$home bash -c "$uninstall")
left=$(find "$home" -type f | wc -l)
echo "installed $(grep -c "" "$scratch/installed") files, left after uninstalling: $left"
[ "$left" -eq 0 ]

awk '/^```c$/{keep=1; n++; next} /^```$/{keep=0} keep{print > (dir "/example" n ".c")}' \
  dir="$scratch" README.md docs/*.md
for example in "$scratch"/example*.c; do
  grep -q '#include' "$example" || continue
  for compiler in gcc clang; do
    "$compiler" -std=c11 -Wall -Wextra -Wpedantic -Werror -Isidecar -c "$example" \
      -o "$scratch/example.o"
  done
  echo "compiles with gcc and clang: $(head -n 1 "$example")"
done

# The one list of the tools the tests use, which CI installs and the Debian recipe builds with.
read -ra tools < <(grep -m1 "^apt-get install .* # the tests' tools\$" README.md |
  sed 's/^apt-get install //; s/ *#.*//')
[ "${#tools[@]}" -gt 0 ]
for tool in "${tools[@]}"; do
  grep -qx "$tool" .ci/packages || {
    echo "README names $tool among the tests' tools, .ci/packages does not" >&2
    exit 1
  }
  grep -qE "^ +$tool <!nocheck>,?$" packaging/debian/control || {
    echo "README names $tool among the tests' tools, packaging/debian/control does not" >&2
    exit 1
  }
done
echo "the tests' tools, in .ci/packages and packaging/debian/control: ${tools[*]}"
