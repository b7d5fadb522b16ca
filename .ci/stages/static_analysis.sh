#!/usr/bin/env bash
# clang-format, clang-tidy, cppcheck and shellcheck find nothing; the mutation runner parses.
# In a tree of this stage's own; shellcheck covers every file of .ci/, bench/run and .ci/files/.
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/../lib.sh"

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted"

# The clang preset's configuration, with the benchmarks, in a tree of this stage's own.
tree=build/ci-static_analysis
cmake --preset clang -B "$tree" --fresh -DASTDEMO_BUILD_BENCH=ON >/dev/null
# Each run counts the warnings it suppressed in system headers on standard error; only the
# findings, on standard output, matter.
git ls-files '*.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p "$tree" --quiet \
  2> >(grep -v 'warnings generated' >&2)
echo "clang-tidy: no findings"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
  --std=c++20 --language=c++ --library=googletest --library=posix --library=gnu \
  --suppressions-list=.cppcheck-suppressions --suppress=missingIncludeSystem \
  -I astdemo -I sidecar -I tests/support --quiet astdemo sidecar tests bench
echo "cppcheck: no findings"

# Every file of .ci/ but the package lists and the data that is not shell.
mapfile -t scripts < <(git ls-files .ci bench/run ':!.ci/packages' ':!.ci/deb-packages' \
  ':!.ci/files'
  git ls-files '.ci/files/*.sh')
shellcheck -x "${scripts[@]}"
echo "shellcheck: no findings in ${#scripts[@]} files"
python3 -c "import ast, sys; ast.parse(open(sys.argv[1]).read())" tests/mutation/run
echo "python3: tests/mutation/run parses"
