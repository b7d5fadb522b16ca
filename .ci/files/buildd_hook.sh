#!/usr/bin/env bash
# mmdebstrap's customize hook for the chroots of debian_buildd, run outside the chroot with its
# directory first: "setup SOURCES" puts the release tarball in /build, installs the recipe's
# build dependencies and adds the builder; "build [lto | PROFILE]" runs buildd_build.sh as the
# builder, in a container; "cross" installs the arm64 cross toolchain and runs buildd_cross.sh;
# "results DIR" copies the packages and the logs out; "lint RESULTS" runs buildd_lint.sh over the
# results of every release, each in RESULTS/<release>/.
set -euo pipefail
root=$1
step=$2
shift 2
files=$(dirname "$(realpath "$0")")
in_root() { chroot "$root" "$@"; }
as_builder() { chroot "$root" runuser -u builder -- "$@"; }
# The build as a build daemon's container runs it: the chroot made the root of a mount namespace
# of its own (pivot_root, not chroot), where the kernel lets the tests make user namespaces as on
# any machine; it refuses them to a chrooted process. The host's root (whose umount detaches it,
# as the chroot need not have one) is gone before the build starts.
# shellcheck disable=SC2016
in_container() {
  unshare --mount --propagation private -- sh -c 'mount --rbind "$1" "$1" && cd "$1" &&
    mount -t proc proc proc && mkdir -p .host && pivot_root . .host &&
    /.host/usr/bin/umount -l /.host && rmdir /.host &&
    shift && exec runuser -u builder -- "$@"' sh "$root" "$@"
}
case "$step" in
  setup)
    mkdir -p "$root/build"
    cp -a "$1"/. "$root/build/"
    cp "$files"/buildd_build.sh "$files"/buildd_cross.sh "$files"/buildd_lint.sh "$root/build/"
    in_root sh -c 'mkdir /recipe && tar -xzf /build/*.orig.tar.gz -C /recipe --strip-components=1
      cp -r /recipe/packaging/debian /recipe/debian'
    in_root apt-get build-dep -y -q /recipe >/dev/null
    in_root useradd --create-home builder
    in_root chown -R builder /build
    ;;
  build) in_container bash /build/buildd_build.sh "$@" ;;
  cross)
    in_root sh -c 'dpkg --add-architecture arm64 && apt-get update -q >/dev/null'
    in_root apt-get install -y -q --no-install-recommends crossbuild-essential-arm64 \
      libc6-dev:arm64 >/dev/null
    in_root apt-get build-dep -y -q -a arm64 -Pcross,nocheck /recipe >/dev/null
    as_builder bash /build/buildd_cross.sh
    ;;
  results)
    # The packages and logs of /build and of the builds in its directories, not the trees.
    mkdir -p "$1"
    (cd "$root/build" && find . -maxdepth 2 -type d -name 'astdemo-*' -prune -o -type f \( \
      -name '*.deb' -o -name '*.changes' -o -name '*.buildinfo' -o -name '*.dsc' \
      -o -name '*.tar.*' -o -name build.log \) -exec cp --parents {} "$1/" \;)
    ;;
  lint)
    mkdir "$root/lint"
    cp -a "$1"/. "$root/lint/"
    in_root apt-get install -y -q --no-install-recommends lintian >/dev/null
    in_root chown -R builder /lint
    as_builder bash /build/buildd_lint.sh
    ;;
  *)
    echo "buildd_hook.sh: unknown step: $step" >&2
    exit 2
    ;;
esac
