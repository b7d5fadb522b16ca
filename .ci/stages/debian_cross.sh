#!/usr/bin/env bash
# The Debian recipe cross-builds as dpkg-buildpackage -a builds it, in a clean Debian 13 tree.
#
# arm64, riscv64 and i386 with -Pcross and every test, under qemu-user (binfmt_misc's, in the
# container; i386's programs run on the x86-64 kernel itself), skipping only for the emulator or
# the cross build; every other release architecture whose C library the archive serves with
# -Pcross,nocheck. No compiler warning; each architecture's five packages, the program needing
# the C library and its loader alone and naming the cross toolchain's runtime in its
# Static-Built-Using field.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

tested=(arm64 riscv64 i386)
untested=(armel armhf ppc64el s390x)
root="$scratch/trixie"
buildd_tree trixie "$root"
# The cross toolchains and C libraries, each architecture's build dependencies (the tests' where
# they run), and qemu-user-binfmt, whose emulators the container registers. An architecture
# whose C library the archive does not serve at the moment is named in /build/unserved and left
# out.
# shellcheck disable=SC2016 # expanded by the container's shell
in_container "$root" env tested="${tested[*]}" sh -c '
  for architecture in "$@"; do dpkg --add-architecture "$architecture"; done
  apt-get update -q >/dev/null || exit
  for architecture in "$@"; do
    case " $tested " in
      *" $architecture "*) profiles=cross ;;
      *) profiles=cross,nocheck
        apt-get install -y -q --download-only "libc6:$architecture" >/dev/null 2>&1 || {
          echo "$architecture" >>/build/unserved
          continue
        } ;;
    esac
    apt-get install -y -q --no-install-recommends qemu-user-binfmt \
      "crossbuild-essential-$architecture" "libc6-dev:$architecture" >/dev/null &&
      apt-get build-dep -y -q -a "$architecture" "-P$profiles" /recipe >/dev/null || exit
  done' sh "${tested[@]}" "${untested[@]}"
built=()
for architecture in "${untested[@]}"; do
  if grep -qx "$architecture" "$root/build/unserved" 2>/dev/null; then
    echo "$architecture: Debian's archive does not serve libc6:$architecture now; not built"
  else
    built+=("$architecture")
  fi
done

# The builds without tests side by side, then those with tests one after another. The emulator's
# default CPU for arm64 computes pointer authentication codes the architecture's way, which it
# emulates about ten times slower than its own scheme (as the project's toolchain file says).
pids=()
for architecture in "${built[@]}"; do
  in_container "$root" --user builder bash /build/buildd_build.sh "$architecture" \
    -a "$architecture" -Pcross,nocheck &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
for architecture in "${tested[@]}"; do
  emulator=()
  [ "$architecture" != arm64 ] || emulator=("QEMU_CPU=max,pauth-impdef=on")
  in_container "$root" --user builder env "${emulator[@]}" bash /build/buildd_build.sh \
    "$architecture" -a "$architecture" -Pcross
done

for architecture in "${built[@]}" "${tested[@]}"; do
  build="$root/build/$architecture"
  echo "==== $architecture"
  no_warnings "$build/build.log" distribution
  debs=("$build"/*_"$architecture".deb)
  [ "${#debs[@]}" -eq 5 ]
  program=("$build/astdemo_"*"_$architecture.deb")
  echo "Static-Built-Using: $(dpkg-deb -f "${program[0]}" Static-Built-Using)"
  mkdir "$scratch/$architecture"
  dpkg-deb -x "${program[0]}" "$scratch/$architecture"
  needed=$(readelf -d "$scratch/$architecture/usr/bin/astdemo" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "astdemo needs: $(paste -sd ' ' <<<"$needed")"
  unexpected=$(grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+|ld64\.so\.[0-9]+' \
    <<<"$needed" || true)
  [ -z "$unexpected" ]
  if [[ " ${tested[*]} " == *" $architecture "* ]]; then
    grep 'tests passed' "$build/build.log" || {
      grep -E 'tests are left out|GoogleTest was not found' "$build/build.log" >&2
      exit 1
    }
    only_cross_skips "$(echo "$build"/astdemo-*/obj-*)"
  fi
done
