#!/usr/bin/env bash
# The RPM recipe builds as Fedora builds it, and its packages are reproducible to the byte.
#
# Fedora's flags and CMake macros, every test passing and no warning, rpmlint finding nothing
# but what its settings explain; built again elsewhere, later, under umask 077 and in French.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

version=$(sed -n 's/^Version: *//p' packaging/rpm/astdemo.spec)
tarball="$scratch/astdemo-$version.tar.gz"
git archive --format=tar.gz --prefix="astdemo-$version/" -o "$tarball" HEAD

# One build of the recipe at $1 from the release tarball, in rpmbuild's tree $top, which Fedora's
# builders keep at one path (rpm records the recipe as expanded, paths and all); the log at
# $2. No rpm database holds the build dependencies here: dpkg has them.
top="$scratch/rpmbuild"
recipe_build() {
  mkdir -p "$top/SOURCES"
  cp "$tarball" "$top/SOURCES/"
  local status=0
  rpmbuild -ba --nodeps --load "$macros" --define "_topdir $top" \
    --define "packager astdemo maintainers <maintainers@example.invalid>" "$1" >"$2" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$2"
    return "$status"
  fi
}
macros=$PWD/.ci/files/fedora.macros

recipe_build packaging/rpm/astdemo.spec "$scratch/first.log"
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
  recipe_build packaging/rpm/astdemo.spec "$scratch/second.log"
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
