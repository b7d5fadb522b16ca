#!/usr/bin/env bash
# Runs as the unprivileged builder in the Debian 12 chroot of debian_buildd: the binary packages
# for 64-bit Arm with the cross compiler, without the tests, as docs/packaging.md builds them.
set -euo pipefail
mkdir /build/cross
cd /build/cross
tar -xzf /build/astdemo_*.orig.tar.gz
cd astdemo-*/
cp -r packaging/debian debian
status=0
DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b --host-arch arm64 -Pcross,nocheck \
  >../build.log 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 ../build.log
  exit "$status"
fi
