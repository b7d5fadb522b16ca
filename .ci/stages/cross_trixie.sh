#!/usr/bin/env bash
# armhf, armel, ppc64el, riscv64 and loong64 pass every test under qemu-user in a Debian 13 chroot.
#
# Each is cross-built with the project's toolchain files and preset, with no warning and no
# skip but the emulator's or the cross build's; ppc64el once more with 64 KiB pages. loong64 is a
# port: the archive serves its cross compiler but not its GoogleTest, which the chroot builds
# from Debian's googletest sources.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

mirror=http://deb.debian.org/debian
architectures=(armhf armel ppc64el riscv64)
presets=("${architectures[@]/#/cross-}" cross-ppc64el-64k-pages cross-loong64)
# Debian 12 has no GoogleTest for riscv64, so the chroot is Debian 13's.
packages=(cmake ninja-build g++ clang qemu-user abigail-tools python3 pkgconf meson file strace
  groff-base gzip dpkg-dev g++-loongarch64-linux-gnu googletest)
for architecture in "${architectures[@]}"; do
  packages+=("crossbuild-essential-$architecture" "libgtest-dev:$architecture"
    "libgmock-dev:$architecture")
done

# Debian 13's qemu-user runs programs at the host's page size, whatever -p says; Debian 12's, the
# release of the machine that runs CI, still emulates 64 KiB pages. Its static build runs in the
# chroot as it is.
(cd "$scratch" && apt-get download -q -o APT::Sandbox::User=root qemu-user-static >/dev/null)
dpkg-deb --fsys-tarfile "$scratch"/qemu-user-static_*.deb |
  tar -x -C "$scratch" ./usr/bin/qemu-ppc64le-static

# The working tree as git knows it (untracked files too, ignored ones not), and out again the
# build logs and CTest's logs of each tree.
mkdir -p "$scratch/src" "$scratch/out"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$scratch/src"
# The hooks' "$1", the chroot, is mmdebstrap's, for the shell it runs each hook in.
# shellcheck disable=SC2016
mmdebstrap --variant=apt --quiet --architectures="$(
  IFS=,
  echo "amd64,${architectures[*]}"
)" \
  --include="$(
    IFS=,
    echo "${packages[*]}"
  )" \
  --customize-hook="cp -a $scratch/src \"\$1/src\"" \
  --customize-hook="cp $scratch/usr/bin/qemu-ppc64le-static \"\$1/usr/local/bin/\"" \
  --customize-hook="chroot \"\$1\" env JOBS=$jobs \
    bash /src/.ci/files/cross_trixie.sh ${presets[*]}" \
  --customize-hook="cd \"\$1/src/build\" && \
    cp --parents *.log */Testing/Temporary/LastTest.log $scratch/out/" \
  trixie /dev/null "$mirror"

for preset in "${presets[@]}"; do
  no_warnings "$scratch/out/$preset.log"
  only_cross_skips "$scratch/out/$preset"
done
