#!/usr/bin/env bash
# The cross-s390x preset's suite (big-endian) passes under qemu, skipping only for the emulator.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cross_workflow cross-s390x
