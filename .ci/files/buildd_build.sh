#!/usr/bin/env bash
# Runs as the unprivileged builder in a debian_buildd chroot: the source package and the binary
# packages from the release tarball in /build, as docs/packaging.md makes them, every test run;
# with "lto", the same from a recipe that opts into link-time optimisation as a package does
# (optimize=+lto); with a build profile named, the binary packages alone of that profile, without
# the tests (other stages run them in that configuration), in /build/<profile>/.
set -euo pipefail
cd /build
g++ --version | head -n 1
cmake --version | head -n 1
dpkg-query -W -f '${Package} ${Version}\n' dpkg-dev debhelper libgtest-dev
profile=${1:-}
options=(-us -uc)
lto=false
if [ "$profile" = lto ]; then
  lto=true
  profile=
fi
if [ -n "$profile" ]; then
  mkdir "$profile"
  cd "$profile"
  options+=(-b "-P$profile,nocheck")
  export DEB_BUILD_OPTIONS=nocheck
fi
tar -xzf /build/astdemo_*.orig.tar.gz
cd astdemo-*/
cp -r packaging/debian debian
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
