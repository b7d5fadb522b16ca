#!/usr/bin/env bash
# The Debian recipe builds as the build daemons build it on Debian 12, 13 and unstable.
#
# Every test runs and none skips, no compiler warning, and unstable's lintian finds nothing
# but the overrides; Debian 12 cross-builds it for arm64; Debian 13 builds it as a package that
# opts into link-time optimisation (optimize=+lto), and the profile of the shared C++ runtime.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

# Each chroot is minimal (mmdebstrap's buildd variant, from Debian's archive) with the recipe's
# build dependencies, and builds as an unprivileged user with Debian's flags. The current lintian
# (unstable's) judges every release's packages, as Debian's archive does: Debian 12's predates the
# Static-Built-Using field. (The cross build is not made on this machine: the Arm C library it
# needs would come before the cross toolchain's own for the emulated tests.)
mirror=http://deb.debian.org/debian
suites=(bookworm trixie sid)
shared_profile=pkg.astdemo.shared-runtime
hook=.ci/files/buildd_hook.sh

version=$(sed -n '1s/^astdemo (\([^-]*\)-.*/\1/p' packaging/debian/changelog)
[ -n "$version" ]
mkdir -p "$scratch/sources"
git archive --format=tar.gz --prefix="astdemo-$version/" \
  -o "$scratch/sources/astdemo_$version.orig.tar.gz" HEAD

# The hooks' "$1", the chroot, is mmdebstrap's, for the shell it runs each hook in.
# shellcheck disable=SC2016
for suite in "${suites[@]}"; do
  release="$scratch/$suite.Release"
  options=()
  if ! curl -fsS -m 60 -o "$release" "$mirror/dists/$suite/Release"; then
    echo "Debian's archive cannot be reached ($mirror): the buildd check cannot be made" >&2
    exit 1
  fi
  expiry=$(sed -n 's/^Valid-Until: //p' "$release")
  if [ -n "$expiry" ] && [ "$(date -u -d "$expiry" +%s)" -lt "$(date -u +%s)" ]; then
    echo "$suite: the archive's Release file expired on $expiry by this machine's clock;" \
      "Check-Valid-Until is off for this chroot"
    options+=(--aptopt='Acquire::Check-Valid-Until "false"')
  fi
  results="$scratch/results/$suite"
  build=build
  [ "$suite" != trixie ] || build="build lto"
  hooks=(--customize-hook="bash $hook \"\$1\" setup $scratch/sources"
    --customize-hook="bash $hook \"\$1\" $build")
  case "$suite" in
    bookworm) hooks+=(--customize-hook="bash $hook \"\$1\" cross") ;;
    trixie) hooks+=(--customize-hook="bash $hook \"\$1\" build $shared_profile") ;;
  esac
  hooks+=(--customize-hook="bash $hook \"\$1\" results $results")
  [ "$suite" != sid ] || hooks+=(--customize-hook="bash $hook \"\$1\" lint $scratch/results")
  echo "==== Debian $suite"
  mmdebstrap --variant=buildd --quiet "${options[@]}" "${hooks[@]}" "$suite" /dev/null "$mirror"
  log="$results/build.log"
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

# The cross build's packages, the program's declaring the runtime linked in.
cross=("$scratch"/results/bookworm/cross/*_arm64.deb)
[ "${#cross[@]}" -eq 5 ]
dpkg-deb -f "$scratch"/results/bookworm/cross/astdemo_*_arm64.deb Architecture Static-Built-Using
# The shared runtime's profile: the program depends on libstdc++6 and declares nothing linked in.
shared=("$scratch/results/trixie/$shared_profile"/astdemo_*.deb)
no_warnings "$scratch/results/trixie/$shared_profile/build.log" distribution
depends=$(dpkg-deb -f "${shared[0]}" Depends)
echo "$shared_profile: Depends: $depends"
[[ $depends == *libstdc++6* ]]
[ -z "$(dpkg-deb -f "${shared[0]}" Static-Built-Using)" ]
[ -n "$(dpkg-deb -f "$scratch"/results/trixie/astdemo_*.deb Static-Built-Using)" ]
echo "$shared_profile: no Static-Built-Using; the default build's has it"
