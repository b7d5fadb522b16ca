# Sourced by every stage of .ci/stages/: strict mode, the repository root as the working
# directory, a scratch directory of the stage's own, and the checks that several stages share.
# shellcheck shell=bash
#
# Every check runs where errexit holds: never in an if condition, a list with && or ||, or a
# function called from one; a stage that has to clean up after a failed step turns errexit off
# around it and looks at the status itself.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# shellcheck disable=SC2034 # each for the stages that use it
{
  jobs=$(nproc)
  # The program's line, as the built program prints it (tests/support/expected_output.hpp).
  expected_line=$(sed -n 's/^inline const std::string astdemo_output = "\(.*\)\\n";$/\1/p' \
    tests/support/expected_output.hpp)
  # Whether this run may install packages (set by .ci/run, or CI=true): a stage that installs
  # the project's own packages and removes them again does so only then.
  may_install=${CI_INSTALL_PACKAGES:-${CI:-false}}
  # The newest release's version and date, as NEWS's one reader gives them.
  read -r version release_date < <(cmake -P cmake/release.cmake)
  # The Debian recipe's binary packages, as .ci/deb-packages lists them.
  mapfile -t deb_packages < <(sed 's/#.*//; /^[[:space:]]*$/d; s/|.*//' .ci/deb-packages)
}
[ -n "$expected_line" ] && [ -n "$release_date" ] && [ "${#deb_packages[@]}" -gt 0 ]
export CTEST_PARALLEL_LEVEL=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Fails when a build's log holds a compiler's warning about a source file, or, unless a second
# argument says the configuration was a distribution's, CMake's: the builds that users run as
# written keep warnings as warnings, and CI holds them to none. (A distribution's CMake macros
# name variables for every kind of project, and CMake warns of those this one does not use.)
no_warnings() {
  local pattern='\.(c|cc|cpp|h|hpp):[0-9]+:([0-9]+:)? warning:' found
  [ "${2:-}" = distribution ] || pattern="$pattern|^CMake Warning"
  found=$(grep -E "$pattern" "$1" || true)
  if [ -n "$found" ]; then
    printf 'warnings in %s:\n%s\n' "$1" "$found" >&2
    return 1
  fi
  echo "no warnings: $(basename "$1")"
}

# A translated locale for a build to run in, as reprotest varies it: French, generated into this
# stage's scratch directory (LOCPATH), so that the machine's own locales stay as they are.
use_french_locale() {
  mkdir -p "$scratch/locales"
  localedef -i fr_FR -f UTF-8 "$scratch/locales/fr_FR.UTF-8"
  export LOCPATH=$scratch/locales LC_ALL=fr_FR.UTF-8
}

# The lines of the Nth fenced ```sh block (the first by default) of the section of a Markdown
# file whose heading is "## SECTION": the commands that a stage runs as the file writes them.
fenced_block() {
  awk -v section="## $2" -v n="${3:-1}" '
    /^## / { inside = ($0 == section) }
    inside && !keep && /^```sh$/ && ++count == n { keep = 1; next }
    keep && /^```$/ { exit }
    keep { print }' "$1"
}

# Runs a command with its output and errors into the file $1; when it fails, shows the log's
# last $logged_lines lines (60, or "+1" for all of it) and fails with its status.
logged() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n "${logged_lines:-60}" "$log" >&2
    echo "failed with status $status: $*" >&2
  fi
  return "$status"
}

# Each named preset's workflow from a fresh tree (configure, build, every test), with its count.
workflows() {
  local preset
  for preset in "$@"; do
    echo "+ cmake --workflow --preset $preset --fresh"
    logged "$scratch/$preset.log" cmake --workflow --preset "$preset" --fresh
    echo "$preset: $(grep 'tests passed' "$scratch/$preset.log")"
  done
}

# A cross preset's workflow: no warning, every test passing, skips only as below, and what the
# program needs at run time.
cross_workflow() {
  workflows "$1"
  no_warnings "$scratch/$1.log"
  only_cross_skips "build/$1"
  readelf -d "build/$1/astdemo/astdemo" | grep NEEDED
}

# The tests of a build for another machine that ran and that skipped, from CTest's log of the
# tree's last run: each skipped test must say that the emulator ("emulator: ...") or the build for
# another machine ("cross build: ...") is its reason.
only_cross_skips() {
  local log="$1/Testing/Temporary/LastTest.log" total skipped unexplained
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = "" }
    /: Skipped$/ { getline why }
    /^SKIP: / { why = substr($0, 7) }
    /^Skip regular expression found in output/ { print name " -- " why }' "$log" >"$scratch/skips"
  total=$(grep -cE '^[0-9]+/[0-9]+ Test: ' "$log")
  skipped=$(grep -c . "$scratch/skips" || true)
  echo "$(basename "$1"): $((total - skipped)) tests ran, $skipped skipped:"
  sed 's/^.* -- //' "$scratch/skips" | sort | uniq -c
  unexplained=$(grep -vE ' -- (emulator|cross build): ' "$scratch/skips" || true)
  if [ -n "$unexplained" ]; then
    printf 'skipped for another reason than the emulator or the cross build:\n%s\n' \
      "$unexplained" >&2
    return 1
  fi
}
