#!/usr/bin/env bash
# The cross-aarch64 preset's suite passes under qemu-user, skipping only for the emulator.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

cross_workflow cross-aarch64
