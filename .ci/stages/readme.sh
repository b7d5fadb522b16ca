#!/usr/bin/env bash
# The README's install, uninstall, linking and C examples as written, and its list of tools.
# In a fresh clone: the install and uninstall around a test run, which leaves no file or
# directory, the library linked by hand and with pkg-config against that install, the C examples
# compiled with both compilers, and its list of the tests' tools in CI's packages and the Debian
# recipe's build dependencies.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

clone="$scratch/astdemo" home="$scratch/home"
git clone -q . "$clone"
mkdir -p "$home"
mapfile -t install < <(fenced_block README.md "Install and uninstall")
# shellcheck disable=SC2016 # the line as the README writes it
[ "${install[1]}" = 'cmake --install build/default --prefix "$HOME/.local"' ]
uninstall=$(fenced_block README.md "Install and uninstall" 2)
for line in "${install[@]}"; do
  echo "+ $line"
  (cd "$clone" && HOME=$home bash -c "$line") >/dev/null
done
cp "$clone/build/default/install_manifest.txt" "$scratch/installed"
(cd "$clone" && ctest --preset default >/dev/null)
cmp -s "$clone/build/default/install_manifest.txt" "$scratch/installed"
echo "the tests keep their own installs out of the manifest"

mapfile -t by_hand < <(fenced_block README.md "Using the library")
link=${by_hand[1]} run=${by_hand[2]}
[[ $link == "cc -I"* ]] && [[ $run == *" ./main" ]]
pkg_config=$(fenced_block README.md "Using the library" 2)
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
left=$(find "$home/.local" -mindepth 1 | wc -l)
echo "installed $(grep -c "" "$scratch/installed") files; left after uninstalling, files and" \
  "directories: $left"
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
read -ra tools < <(fenced_block README.md "Requirements and other builds" 2 |
  sed -n "s/^apt-get install \(.*\) # the tests' tools\$/\1/p")
[ "${#tools[@]}" -gt 0 ]
for tool in "${tools[@]}"; do
  grep -qx "$tool" .ci/packages || {
    echo "README names $tool among the tests' tools, .ci/packages does not" >&2
    exit 1
  }
  grep -qE "^ +$tool(:native)? <!nocheck>,?$" packaging/debian/control || {
    echo "README names $tool among the tests' tools, packaging/debian/control does not" >&2
    exit 1
  }
done
echo "the tests' tools, in .ci/packages and packaging/debian/control: ${tools[*]}"
