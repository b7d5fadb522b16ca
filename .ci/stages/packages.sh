#!/usr/bin/env bash
# The Debian recipe's packages as the README makes them: tests, lintian, contents, reproducible.
# Made in a fresh clone with every test and no warning; lintian finds nothing but the overrides;
# each package holds its files and names its dependency and Multi-Arch; made again from a tree
# exported without history, at another path, later, under umask 077 and a French locale, the
# packages are alike to the byte.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

line=$(fenced_block README.md Packages)
architecture=$(dpkg --print-architecture)

# As the README shows it, with every test.
first="$scratch/first/astdemo"
git clone -q . "$first"
echo "+ $line"
(cd "$first" && logged "$scratch/first.log" bash -c "$line")
grep -E 'tests passed|dpkg-deb: building' "$scratch/first.log"
no_warnings "$scratch/first.log" distribution
debs=("$scratch"/first/*.deb)
[ "${#debs[@]}" -eq "${#deb_packages[@]}" ]
# The packages' own version: the release's, and the recipe's revision.
deb_version=$(dpkg-deb --field "$scratch/first/astdemo_"*.deb Version)
[[ $deb_version == "$version-"* ]]
# Debian 12's lintian predates the Static-Built-Using field and calls it unknown (the
# debian_buildd stage has unstable's judge it); any other error or warning fails.
changes="$scratch/first/astdemo_${deb_version}_$architecture.changes"
lintian --pedantic --fail-on none --allow-root --show-overrides "$changes" | tee "$scratch/lintian"
found=$(grep -E '^[EW]: ' "$scratch/lintian" |
  grep -vxE 'W: astdemo(-dbgsym)?: unknown-field Static-Built-Using' || true)
[ -z "$found" ]
echo "lintian --pedantic: no error or warning but the field it does not know yet; overrides: O:"

# Each package's dependency (the start of one of them) and Multi-Arch field, and its files.
while IFS='|' read -r package depends multi; do
  depends=${depends//\$version/$deb_version}
  deb="$scratch/first/${package}_${deb_version}_$architecture.deb"
  dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ *//' |
    awk -v d="$depends" 'index($0, d) == 1 { found = 1 } END { exit !found }'
  [ "$(dpkg-deb --field "$deb" Multi-Arch)" = "$multi" ]
  echo "$package: Depends: $depends..., Multi-Arch: $multi"
done < <(sed 's/#.*//; /^[[:space:]]*$/d' .ci/deb-packages)
lib=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH) doc=./usr/share/doc
while read -r package file; do
  dpkg-deb --contents "$scratch/first/${package}_${deb_version}_$architecture.deb" |
    awk -v f="$file" '$6 == f { found = 1 } END { exit !found }'
done <<FILES
astdemo ./usr/bin/astdemo
astdemo ./usr/share/man/man1/astdemo.1.gz
astdemo $doc/astdemo/copyright
astdemo $doc/astdemo/changelog.Debian.gz
libsidecar $lib/libsidecar.so
libsidecar $doc/libsidecar/copyright
libsidecar ./usr/share/lintian/overrides/libsidecar
libsidecar-dev ./usr/include/sidecar.h
libsidecar-dev $lib/cmake/sidecar/sidecarConfig.cmake
libsidecar-dev $lib/pkgconfig/sidecar.pc
libsidecar-dev $doc/libsidecar-dev/library.md.gz
astdemo-dbgsym ./usr/lib/debug/.build-id/
libsidecar-dbgsym ./usr/lib/debug/.build-id/
FILES
echo "each package holds its files"
library="$scratch/first/libsidecar_${deb_version}_$architecture.deb"
[ "$(dpkg-deb --info "$library" symbols)" = "$(cat packaging/debian/libsidecar.symbols)" ]
echo "libsidecar: its symbols file gives programs linked to libsidecar.so their dependency"
dpkg-deb -x "$scratch/first/astdemo_${deb_version}_$architecture.deb" "$scratch/unpacked"
[ "$("$scratch/unpacked/usr/bin/astdemo")" = "$expected_line" ]
echo "astdemo: the program runs from its package"

# Again from an exported tree, without history, dated as it dates itself (debian/changelog),
# at another path, a second later, under umask 077 and another locale; the tests ran above.
second="$scratch/second/at/another/depth/astdemo"
mkdir -p "$second"
git archive --format=tar HEAD | tar -x -C "$second"
sleep 1
(cd "$second" && umask 077 && use_french_locale &&
  DEB_BUILD_OPTIONS=nocheck logged "$scratch/second.log" bash -c "$line")
differ=0
for deb in "${debs[@]}"; do
  other="$scratch/second/at/another/depth/$(basename "$deb")"
  if cmp -s "$deb" "$other"; then
    echo "identical: $(basename "$deb")"
  else
    echo "differs: $(basename "$deb")" >&2
    diffoscope --text - "$deb" "$other" | head -n 60 >&2 || true
    differ=1
  fi
done
[ "$differ" -eq 0 ]
