#!/usr/bin/env bash
# The RPM recipe builds as Fedora builds it, and its packages are reproducible to the byte.
#
# Fedora's flags and CMake macros, every test passing and no warning, rpmlint finding nothing
# but what its settings explain; built again elsewhere, later, under umask 077 and in French.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

# Debian's rpm lacks what Fedora's has: Fedora's macros, and a database of the build
# dependencies (dpkg holds them here), so every build adds these options (docs/packaging.md).
macros=$PWD/.ci/files/fedora.macros
on_debian=(--nodeps --load "$macros"
  --define "packager astdemo maintainers <maintainers@example.invalid>")

# First the README's commands for Fedora, as written but for those options, in a fresh clone,
# with rpmbuild's tree in this stage's home. Fedora's builders keep that tree at one path (rpm
# records the recipe as expanded, paths and all), which the second build below shares.
home="$scratch/home" top="$scratch/home/rpmbuild"
readme=$(fenced_block README.md Packages 2)
[[ $readme == *"rpmbuild -ba packaging/rpm/astdemo.spec" ]]
git clone -q . "$scratch/readme"
(cd "$scratch/readme" && HOME=$home logged "$scratch/first.log" \
  bash -c "${readme/rpmbuild -ba /rpmbuild -ba ${on_debian[*]@Q} }")
tarball="$top/SOURCES/astdemo-$version.tar.gz"
cp "$tarball" "$scratch/"
grep -E 'tests passed|^Wrote:' "$scratch/first.log"
no_warnings "$scratch/first.log" distribution
rpms=("$top"/RPMS/*/*.rpm)
products=()
for rpm in "${rpms[@]}"; do
  [ "$(rpm -qp --queryformat '%{SOURCERPM}' "$rpm")" = "astdemo-$version-1.src.rpm" ]
  case "$rpm" in
    *-debuginfo-* | *-debugsource-*) ;;
    *) products+=("$rpm") ;;
  esac
done
echo "${#rpms[@]} packages, one source package: astdemo-$version-1.src.rpm"
# Each list is read whole: grep -q would leave rpm writing into a closed pipe.
grep -q '/astdemo/ast_node\.cpp$' <<<"$(rpm -qp -l "$top"/RPMS/*/astdemo-debugsource-*.rpm)"
grep -q '/usr/bin/astdemo-.*\.debug$' <<<"$(rpm -qp -l "$top"/RPMS/*/astdemo-debuginfo-*.rpm)"
grep -q '/libsidecar\.so-.*\.debug$' <<<"$(rpm -qp -l "$top"/RPMS/*/libsidecar-debuginfo-*.rpm)"
echo "the debug information of each binary in a package of its own, and their sources"
# Fedora's rule: the program shares the C++ runtime, and so requires it.
grep -q '^libstdc++\.so\.6' <<<"$(rpm -qp --requires "$top"/RPMS/*/astdemo-"$version"-*.rpm)"
echo "astdemo requires the shared C++ runtime, libstdc++.so.6"
rpmlint -c packaging/rpmlint.toml "$top"/SRPMS/*.src.rpm "${products[@]}" |
  tee "$scratch/rpmlint.log"
grep -q ' 0 errors, 0 warnings' "$scratch/rpmlint.log"

# Again from a clone at another path, under umask 077 and in French, later: the same bytes,
# every package.
mkdir "$scratch/first"
mv "$top/RPMS" "$top/SRPMS" "$scratch/first/"
rm -rf "$top/BUILD" "$top/BUILDROOT"
clone="$scratch/clone/at/another/depth/astdemo"
git clone -q . "$clone"
(
  cd "$clone" || exit
  umask 077
  use_french_locale
  mkdir -p "$top/SOURCES"
  cp "$scratch/astdemo-$version.tar.gz" "$top/SOURCES/"
  logged "$scratch/second.log" rpmbuild -ba "${on_debian[@]}" --define "_topdir $top" \
    packaging/rpm/astdemo.spec
)
grep -E 'tests passed' "$scratch/second.log"
count=0
while read -r package; do
  cmp "$scratch/first/$package" "$top/$package"
  count=$((count + 1))
done < <(cd "$scratch/first" && find RPMS SRPMS -name '*.rpm' | sort)
[ "$count" -eq $((${#rpms[@]} + 1)) ]
[ "$(cd "$top" && find RPMS SRPMS -name '*.rpm' | wc -l)" -eq "$count" ]
echo "reproducible: $count packages alike to the byte from another path, umask, time and locale"
