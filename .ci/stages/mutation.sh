#!/usr/bin/env bash
# The suite kills the mutants of the statements changed since the release, then others: 4 min.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

# The release's commit: the one that wrote the newest release's heading into NEWS.
since=$(git log -1 --format=%H -S "* $version ($release_date)" -- NEWS)
[ -n "$since" ]
echo "since the release of $version: $(git log -1 --format='%h %s' "$since")"
tests/mutation/run --jobs 1 --since "$since" --budget 240
