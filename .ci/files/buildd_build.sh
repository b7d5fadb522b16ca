#!/usr/bin/env bash
# Runs as the unprivileged builder in a chroot of debian_buildd or debian_cross: the recipe built
# from the release tarball in /build as docs/packaging.md builds it. With no argument, the source
# and binary packages in /build, every test run; with "lto", the same from a recipe that opts
# into link-time optimisation as a package does (optimize=+lto); with a directory's name and
# dpkg-buildpackage's options (a build profile, a host architecture), the binary packages alone
# in /build/<name>/, without the tests when the profiles hold nocheck, which DEB_BUILD_OPTIONS
# then holds too.
set -euo pipefail
cd /build
# As the build daemons build: in parallel on every processor, the tests too.
DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
export DEB_BUILD_OPTIONS
options=(-us -uc)
lto=false
if [ "${1:-}" = lto ]; then
  lto=true
  shift
fi
if [ "$#" -eq 0 ]; then
  g++ --version | head -n 1
  cmake --version | head -n 1
  dpkg-query -W -f '${Package} ${Version}\n' dpkg-dev debhelper libgtest-dev
else
  mkdir "$1"
  cd "$1"
  shift
  options+=(-b "$@")
  [[ " $* " != *" -P"*nocheck* ]] || DEB_BUILD_OPTIONS="nocheck $DEB_BUILD_OPTIONS"
fi
tar -xzf /build/astdemo_*.orig.tar.gz
cd astdemo-*/
cp -rT packaging/debian debian
if [ "$lto" = true ]; then
  sed -i 's/^export DEB_BUILD_MAINT_OPTIONS = hardening=+all$/& optimize=+lto/' debian/rules
  grep -x 'export DEB_BUILD_MAINT_OPTIONS = hardening=+all optimize=+lto' debian/rules
fi
status=0
dpkg-buildpackage "${options[@]}" >../build.log 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 80 ../build.log
  exit "$status"
fi
