#!/usr/bin/env bash
# The fuzz preset replays the committed inputs, then libFuzzer finds nothing in 60 seconds.
# The fuzzer's corpus and findings stay out of the source tree.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

workflows fuzz
work="$scratch/fuzz"
mkdir -p "$work/corpus" "$work/findings"
cp tests/fuzz/corpus/* "$work/corpus/"
before=$(git status --porcelain --ignored=no)
(cd "$work" && logged log "$OLDPWD/build/fuzz/tests/fuzz/ast_node_fuzz" corpus \
  -max_total_time=60 -max_len=4096 -artifact_prefix=findings/ -print_final_stats=1) || {
  echo "the fuzzer found a failing input: commit it under tests/fuzz/findings/" >&2
  ls -l "$work/findings" >&2
  exit 1
}
grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/log"
[ "$(git status --porcelain --ignored=no)" = "$before" ]
echo "the source tree is as it was"
