#!/usr/bin/env bash
# AddressSanitizer with UndefinedBehaviorSanitizer (g++) and ThreadSanitizer (clang) find nothing.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

workflows asan tsan
