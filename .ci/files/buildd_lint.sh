#!/usr/bin/env bash
# Runs as the unprivileged builder in the unstable chroot of debian_buildd: the current lintian,
# pedantic, over every release's source and binary packages in /lint/<release>/, as Debian's
# archive judges them; no error or warning but the overridden ones, which it lists.
set -euo pipefail
cd /lint
lintian --version
lintian --pedantic --fail-on error,warning ./*/*.changes
lintian --pedantic --fail-on none --show-overrides ./*/*.changes
