#!/usr/bin/env bash
# The Debian recipe builds as the build daemons build it on Debian 12, 13 and unstable.
#
# Every test runs and none skips, no compiler warning, and unstable's lintian finds nothing
# but the overrides; Debian 13 builds it as a package that opts into link-time optimisation
# (optimize=+lto), and the profile of the shared C++ runtime, and its packages pass their
# as-installed tests (autopkgtest) in a clean Debian 13 tree.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

# Each tree is minimal, with the recipe's build dependencies, and builds in a container as an
# unprivileged user with Debian's flags. The current lintian (unstable's) judges every release's
# packages, as Debian's archive does: Debian 12's predates the Static-Built-Using field and
# Standards-Version 4.7.2.
suites=(bookworm trixie sid)
shared_profile=pkg.astdemo.shared-runtime

for suite in "${suites[@]}"; do
  echo "==== Debian $suite"
  root="$scratch/$suite"
  buildd_tree "$suite" "$root"
  build=()
  [ "$suite" != trixie ] || build=(lto)
  in_container "$root" --user builder bash /build/buildd_build.sh "${build[@]}"
  log="$root/build/build.log"
  grep -E 'tests passed|dpkg-deb: building' "$log"
  no_warnings "$log" distribution
  if [ "$suite" = trixie ]; then
    # The flags of link-time optimisation were in force.
    grep -q -- '-flto=auto -ffat-lto-objects' "$log"
    echo "$suite: built with link-time optimisation"
  fi
  skipped=$(grep -E '^\s+[0-9]+ - .* \(Skipped\)' "$log" || true)
  if [ -n "$skipped" ]; then
    printf 'tests skipped in the %s build:\n%s\n' "$suite" "$skipped" >&2
    exit 1
  fi
done

# The shared runtime's profile: the program depends on libstdc++6 and declares nothing linked in.
trixie="$scratch/trixie/build"
in_container "$scratch/trixie" --user builder bash /build/buildd_build.sh "$shared_profile" \
  "-P$shared_profile,nocheck"
shared=("$trixie/$shared_profile"/astdemo_*.deb)
no_warnings "$trixie/$shared_profile/build.log" distribution
depends=$(dpkg-deb -f "${shared[0]}" Depends)
echo "$shared_profile: Depends: $depends"
[[ $depends == *libstdc++6* ]]
[ -z "$(dpkg-deb -f "${shared[0]}" Static-Built-Using)" ]
[ -n "$(dpkg-deb -f "$trixie"/astdemo_*.deb Static-Built-Using)" ]
echo "$shared_profile: no Static-Built-Using; the default build's has it"

# Unstable's lintian over every release's source and binary packages.
lint="$scratch/sid/lint"
for suite in "${suites[@]}"; do
  mkdir -p "$lint/$suite"
  (cd "$scratch/$suite/build" &&
    cp ./*.deb ./*.dsc ./*.tar.* ./*.changes ./*.buildinfo "$lint/$suite/")
done
cp .ci/files/buildd_lint.sh "$lint/"
in_container "$scratch/sid" sh -c \
  'apt-get install -y -q --no-install-recommends lintian >/dev/null && chown -R builder /lint'
in_container "$scratch/sid" --user builder bash /lint/buildd_lint.sh

# The as-installed tests, by autopkgtest in a clean Debian 13 tree (its null runner: the tree is
# the test bed), against Debian 13's packages, the debug packages aside, with the source package.
tests="$scratch/autopkgtest"
debian_tree trixie "$tests"
mkdir "$tests/packages"
(cd "$trixie" && cp ./*.dsc ./*.tar.* "$tests/packages/" &&
  find . -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp {} "$tests/packages/" \;)
set +e
in_container "$tests" sh -c 'apt-get install -y -q --no-install-recommends autopkgtest dpkg-dev \
  >/dev/null && cd /packages && autopkgtest ./*.deb ./*.dsc -- null >/autopkgtest.log 2>&1'
status=$?
set -e
awk '/@@@@ summary$/ { on = 1; next } on && /^autopkgtest \[/ { exit } on' "$tests/autopkgtest.log"
if [ "$status" -ne 0 ]; then
  tail -n 80 "$tests/autopkgtest.log"
  echo "autopkgtest: status $status (0: every test passed)" >&2
  exit 1
fi
