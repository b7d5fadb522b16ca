#!/usr/bin/env bash
# armhf, armel, ppc64el, riscv64 and loong64 pass every test under qemu-user in a Debian 13 tree,
# and Debian 13's clang with its libc++ 19 (the clang-libcxx preset) natively.
#
# Each is cross-built with the project's toolchain files and preset, with no warning and no
# skip but the emulator's or the cross build's; ppc64el once more with 64 KiB pages. loong64 is a
# port: the archive serves its cross compiler but not its GoogleTest, which the chroot builds
# from Debian's googletest sources. The build with libc++ has no warning either: CI's own
# machine has libc++ 14, whose headers end the library's failures by other paths.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

architectures=(armhf armel ppc64el riscv64)
presets=("${architectures[@]/#/cross-}" cross-ppc64el-64k-pages cross-loong64)
native_presets=(clang-libcxx)
# Debian 12 has no GoogleTest for riscv64, so the chroot is Debian 13's.
packages=(cmake ninja-build g++ clang qemu-user abigail-tools python3 pkgconf meson file strace
  groff-base gzip dpkg-dev g++-loongarch64-linux-gnu googletest libc++-dev libc++abi-dev)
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

# The run's Debian 13 tree with the packages above, the working tree as git knows it (untracked
# files too, ignored ones not) in /src, and the builds in a container of the tree.
root="$scratch/trixie"
debian_tree trixie "$root"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c |
  (mkdir "$root/src" && tar -x -C "$root/src")
cp "$scratch/usr/bin/qemu-ppc64le-static" "$root/usr/local/bin/"
# shellcheck disable=SC2016 # expanded by the container's shell
in_container "$root" env packages="${packages[*]}" sh -c '
  for architecture in "$@"; do dpkg --add-architecture "$architecture"; done
  apt-get update -q >/dev/null &&
    apt-get install -y -q --no-install-recommends $packages >/dev/null' sh "${architectures[@]}"
in_container "$root" env JOBS="$jobs" bash /src/.ci/files/cross_trixie.sh "${presets[@]}" \
  "${native_presets[@]}"
mkdir "$scratch/out"
(cd "$root/src/build" && cp --parents ./*.log ./*/Testing/Temporary/LastTest.log "$scratch/out/")

for preset in "${presets[@]}"; do
  no_warnings "$scratch/out/$preset.log"
  only_cross_skips "$scratch/out/$preset"
done
for preset in "${native_presets[@]}"; do
  no_warnings "$scratch/out/$preset.log"
done
