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

# Makes DIR a minimal Debian SUITE (mmdebstrap's apt variant from Debian's archive, apt's lists
# current), unpacked afresh from the tarball that the first stage to ask for SUITE in a run of
# .ci/run makes under its CI_RUN_DIR (a stage run alone makes its own), so that every stage and
# every build starts from the same clean tree and the tree is made once. Where the archive's
# Release file has expired by this machine's clock, says so and leaves its date unchecked; where
# the archive cannot be reached, fails.
debian_tree() {
  local suite=$1 root=$2 store=${CI_RUN_DIR:-$scratch}/debian
  mkdir -p "$store" "$root"
  (
    flock 9
    [ -f "$store/$suite.tar" ] || make_debian_tarball "$suite" "$store/$suite.tar"
  ) 9>"$store/$suite.lock"
  tar -xf "$store/$suite.tar" -C "$root"
}
make_debian_tarball() {
  local suite=$1 tarball=$2 mirror=http://deb.debian.org/debian expiry options=()
  if ! curl -fsS -m 60 -o "$tarball.Release" "$mirror/dists/$suite/Release"; then
    echo "Debian's archive cannot be reached ($mirror): no $suite tree can be made" >&2
    return 1
  fi
  expiry=$(sed -n 's/^Valid-Until: //p' "$tarball.Release")
  if [ -n "$expiry" ] && [ "$(date -u -d "$expiry" +%s)" -lt "$(date -u +%s)" ]; then
    echo "$suite: the archive's Release file expired on $expiry by this machine's clock;" \
      "Check-Valid-Until is off for its tree"
    options+=(--aptopt='Acquire::Check-Valid-Until "false"')
  fi
  echo "+ mmdebstrap --variant=apt $suite (once in this run)"
  # dpkg without a sync per file, as build daemons install (the tree lives for one build), and
  # apt without the descriptions' translations, which nothing here reads.
  mmdebstrap --variant=apt --format=tar --quiet --skip=cleanup/apt/lists \
    --dpkgopt=force-unsafe-io --aptopt='Acquire::Languages "none"' "${options[@]}" \
    "$suite" "$tarball.part" "$mirror"
  mv "$tarball.part" "$tarball"
}

# Makes ROOT a build daemon's tree of Debian SUITE (debian_tree) for the recipe: the release
# tarball of the last commit and buildd_build.sh in /build, the recipe's build dependencies
# installed, and the unprivileged builder that builds there.
buildd_tree() {
  local suite=$1 root=$2 version
  debian_tree "$suite" "$root"
  version=$(sed -n '1s/^astdemo (\([^-]*\)-.*/\1/p' packaging/debian/changelog)
  [ -n "$version" ]
  mkdir "$root/build"
  git archive --format=tar.gz --prefix="astdemo-$version/" \
    -o "$root/build/astdemo_$version.orig.tar.gz" HEAD
  cp .ci/files/buildd_build.sh "$root/build/"
  in_container "$root" sh -c 'mkdir /recipe &&
    tar -xzf /build/*.orig.tar.gz -C /recipe --strip-components=1 &&
    cp -r /recipe/packaging/debian /recipe/debian &&
    apt-get build-dep -y -q /recipe >/dev/null &&
    apt-get install -y -q --no-install-recommends passwd >/dev/null &&
    useradd --create-home builder && chown -R builder /build'
}

# Runs a command in the Debian tree ROOT as a build daemon's container runs it (--user NAME: as
# that user): ROOT the root of mount, PID and user namespaces of its own (pivot_root, not chroot,
# as the kernel refuses user namespaces to a chrooted process, and the tests make them), with its
# own /proc and /dev/pts, the machine's /dev nodes, and apt's downloads kept for the whole run
# (the package of one version is the same file in every release). Where the tree has
# qemu-user-binfmt, its emulators are registered in the user namespace's own binfmt_misc, for
# the container alone: programs of other architectures run there as on a build daemon with
# qemu-user-binfmt. The user namespace maps every identity to itself, which the parent writes
# once the namespace exists.
in_container() {
  local root=$1 user=root cache=${CI_RUN_DIR:-$scratch}/debian/archives
  shift
  if [ "$1" = --user ]; then
    user=$2
    shift 2
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$cache"
  if [ "$user" = root ]; then
    # Root's commands are apt's, which wait for each other on the one cache.
    (
      flock 9
      container "$root" "$user" "$cache" "$@"
    ) 9>"$cache.lock"
  else
    container "$root" "$user" "$cache" "$@"
  fi
}
container() {
  local root=$1 user=$2 cache=$3 pid
  shift 3
  # shellcheck disable=SC2016 # expanded by the container's shell
  unshare --user --mount --pid --fork --kill-child --propagation private -- sh -c '
    until [ -n "$(cat /proc/self/uid_map)" ]; do sleep 0.01; done
    root=$1 user=$2 host=$3 cache=$4
    shift 4
    mount --rbind "$root" "$root" && cd "$root" && mount -t proc proc proc || exit
    for node in null zero full random urandom tty; do
      mount --bind "/dev/$node" "dev/$node" || exit
    done
    mount --bind "$cache" var/cache/apt/archives &&
      mount -t devpts -o newinstance,ptmxmode=0666 devpts dev/pts &&
      mount --bind dev/pts/ptmx dev/ptmx || exit
    emulators=$(ls usr/lib/binfmt.d/qemu-*.conf 2>/dev/null)
    if [ -n "$emulators" ]; then
      mount -t binfmt_misc binfmt_misc proc/sys/fs/binfmt_misc || exit
    fi
    mkdir "$host" && pivot_root . "$host" && "/$host/usr/bin/umount" -l "/$host" &&
      rmdir "/$host" ||
      exit
    for conf in $emulators; do
      cat "/$conf" >/proc/sys/fs/binfmt_misc/register || exit
    done
    if [ "$user" = root ]; then "$@"; else runuser -u "$user" -- "$@"; fi' \
    sh "$root" "$user" ".host-$BASHPID-$RANDOM" "$cache" "$@" &
  pid=$!
  while [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    sleep 0.01
  done
  echo '0 0 4294967295' >"/proc/$pid/uid_map"
  echo '0 0 4294967295' >"/proc/$pid/gid_map"
  wait "$pid"
}
