#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the examples of README.md and docs/*.md as a reader would, so that they cannot drift
# from the code: the commands of its sh blocks run as written (in a copy of
# the source tree, with HOME in a temporary directory), the FetchContent
# example too (its repository address pointed at a local repository of the
# tree, its GIT_TAG checked against this repository), hello.c and hello.cpp
# are its C and C++ blocks, the app.cfg they make is compared with the ini
# block, and the console transcript is replayed and compared line by line,
# also for hello.c with the README's plain C99 table in place of its checked
# one.  Everything is compiled with -Wall -Wextra -Werror.  Every fenced
# block of the README and of each file of docs/ must be one this script
# knows: a new example fails the check until it is checked here too.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
readme=$root/README.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgfile-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "readme: $*" >&2
  exit 1
}

# Runs a command with its output kept in a log, shown only when it fails.
quietly() {
  local log=$work/last.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# A Markdown file's fenced blocks: `blocks [FILE]` lists "heading<TAB>language"
# for each, `block HEADING N` prints the body of the Nth block under that
# heading of the README.
fenced() {
  local file=$1
  shift
  awk -v mode="$1" -v want="${2-}" -v nth="${3-0}" '
    !fence && /^#+ / { heading = $0; sub(/^#+ +/, "", heading); next }
    !fence && /^```/ {
      fence = 1; count[heading]++
      if (mode == "list") print heading "\t" substr($0, 4)
      on = (heading == want && count[heading] == nth)
      next
    }
    fence && /^```[ \t]*$/ { fence = 0; on = 0; next }
    on { print }
  ' "$file"
}
blocks() { fenced "${1:-$readme}" list; }
block() {
  local text
  text=$(fenced "$readme" body "$1" "$2")
  [ -n "$text" ] || fail "no block $2 under \"$1\""
  printf '%s\n' "$text"
}

tab=$'\t'
known="Five-minute start${tab}c
Five-minute start${tab}cpp
Five-minute start${tab}ini
Plain rows: C99 and older${tab}c
Build and install${tab}sh
Build and install${tab}sh
C programs: pkg-config${tab}sh
C programs: pkg-config${tab}console
CMake projects: find_package${tab}cmake
CMake projects: find_package${tab}sh
C++ programs: cfgfile.hpp${tab}sh
From the sources: add_subdirectory or FetchContent${tab}cmake
Shared library${tab}sh
Shared library${tab}sh
The demonstration program${tab}sh"
if [ "$(blocks)" != "$known" ]; then
  diff <(printf '%s\n' "$known") <(blocks) >&2 || true
  fail "README.md's examples are not the ones this script checks (< checked, > in the README)"
fi
# docs/ holds no example yet: a block added there must be checked here first.
for doc in "$root"/docs/*.md; do
  if [ -n "$(blocks "$doc")" ]; then
    blocks "$doc" >&2
    fail "${doc#"$root"/} has examples this script does not check"
  fi
done

# copy_tree DIR: the source tree without its git data and build directories.
copy_tree() {
  mkdir "$1"
  (cd "$root" && tar --exclude=./.git --exclude='./build*' -cf - .) | (cd "$1" && tar -xf -)
}
# A copy of the source tree, as a reader's checkout: the README's commands
# build in it, never in the repository.
src=$work/src
copy_tree "$src"

# Warnings are errors in every build, the CMake ones included.
export CFLAGS="-Wall -Wextra -Werror" CXXFLAGS="-Wall -Wextra -Werror"

block "Five-minute start" 1 >"$work/hello.c"
block "Five-minute start" 2 >"$work/hello.cpp"
# app.cfg as the README shows it, with the CR LF line ends it has on disk.
block "Five-minute start" 3 | sed 's/$/\r/' >"$work/app.cfg.expected"

# hello.c with the plain C99 table in place of its checked one.
table_start='static const config_entry table[] = {'
block "Plain rows: C99 and older" 1 >"$work/table99.c"
[ "$(head -n 1 "$work/table99.c")" = "$table_start" ] || fail "the C99 block does not begin with: $table_start"
awk -v start="$table_start" -v table="$work/table99.c" '
  $0 == start { while ((getline line < table) > 0) print line; skip = 1; next }
  skip { if ($0 == "};") skip = 0; next }
  { print }
' "$work/hello.c" >"$work/hello99.c"
! grep -q CFG_ROW_ "$work/hello99.c" || fail "hello.c's table is not where the C99 block can replace it"
sed 's/^port=8081\r$/port=8082\r/' "$work/app.cfg.expected" >"$work/app.cfg.second"
cmp -s "$work/app.cfg.expected" "$work/app.cfg.second" && fail "the ini block has no port=8081 line"

# run_sh HEADING N DIR HOME: runs the block's commands in DIR, stopping at the
# first that fails.
run_sh() {
  local script=$work/block.sh
  { echo 'set -euo pipefail'; block "$1" "$2"; } >"$script"
  (cd "$3" && HOME=$4 quietly bash "$script") || fail "the commands under \"$1\" failed"
}

# replay DIR: runs the console transcript's commands in DIR and compares what
# they print with the transcript; keeps app.cfg after each command as
# app.cfg.1, app.cfg.2, ...
replay() {
  local dir=$1 line n=0 transcript=$work/transcript
  : >"$transcript"
  while IFS= read -r line; do
    case $line in
      '$ '*)
        n=$((n + 1))
        printf '%s\n' "$line" >>"$transcript"
        (cd "$dir" && bash -c "${line#\$ }") >>"$transcript" 2>&1 || fail "\"${line#\$ }\" failed"
        cp "$dir/app.cfg" "$dir/app.cfg.$n" 2>/dev/null || fail "\"${line#\$ }\" made no app.cfg"
        ;;
    esac
  done < <(block "C programs: pkg-config" 2)
  diff <(block "C programs: pkg-config" 2) "$transcript" >&2 || fail "the console transcript differs (< README, > run)"
}

# check_runs DIR: the two runs of hello in DIR printed what the README says
# and wrote the app.cfg it shows, then the same with port 8082.
check_runs() {
  replay "$1"
  cmp -s "$1/app.cfg.1" "$work/app.cfg.expected" || fail "app.cfg after the first run is not the README's ini block"
  cmp -s "$1/app.cfg.2" "$work/app.cfg.second" || fail "app.cfg after the second run is not the ini block with port=8082"
}

# The demonstration's block: scripts/demo runs the demonstration in build/demo-run/
# and keeps its test.cfg there; scripts/check is what runs this script.
echo "README: scripts"
while read -r command _; do
  case $command in
    scripts/check) [ -x "$src/scripts/check" ] || fail "scripts/check is not executable" ;;
    scripts/demo)
      (cd "$src" && quietly scripts/demo && quietly scripts/demo) || fail "scripts/demo failed"
      [ -f "$src/build/demo-run/test.cfg" ] || fail "scripts/demo keeps no build/demo-run/test.cfg"
      ;;
    *) fail "the demonstration's block has a command this script does not check: $command" ;;
  esac
done < <(block "The demonstration program" 1)

echo "README: the library alone"
lib_src=$work/src-library
copy_tree "$lib_src"
run_sh "Build and install" 2 "$lib_src" "$work"
built=$(cd "$lib_src" && find build-lib -type f \( -name 'libcfgfile*' -o -perm -u+x \) ! -path '*/CMakeFiles/*' | sort)
[ "$built" = build-lib/config/libcfgfile.a ] || fail "the library-only build made more than the library: $built"

echo "README: build and install, then hello.c through pkg-config"
home=$work/home-static
mkdir "$home"
run_sh "Build and install" 1 "$src" "$home"
hello=$work/hello-pkg-config
mkdir "$hello"
cp "$work/hello.c" "$hello/"
run_sh "C programs: pkg-config" 1 "$hello" "$home"
check_runs "$hello"

echo "README: hello.c with the plain table, as C99, through pkg-config"
hello=$work/hello-c99
mkdir "$hello"
cp "$work/hello99.c" "$hello/hello.c"
pc=$(find "$home/.local" -name cfgfile.pc)
# shellcheck disable=SC2046  # pkg-config output is a list of flags
(cd "$hello" && PKG_CONFIG_PATH=$(dirname "$pc") quietly cc -std=c99 -Wpedantic $CFLAGS hello.c \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs cfgfile) -o hello) || fail "the C99 table does not build as C99"
check_runs "$hello"

echo "README: hello.cpp through pkg-config"
hello=$work/hello-cpp
mkdir "$hello"
cp "$work/hello.cpp" "$hello/"
PKG_CONFIG_PATH=$(dirname "$pc") run_sh "C++ programs: cfgfile.hpp" 1 "$hello" "$home"
check_runs "$hello"

echo "README: hello.c through find_package"
hello=$work/hello-find-package
mkdir "$hello"
cp "$work/hello.c" "$hello/"
block "CMake projects: find_package" 1 >"$hello/CMakeLists.txt"
run_sh "CMake projects: find_package" 2 "$hello" "$home"
cp "$hello/build/hello" "$hello/"
check_runs "$hello"

echo "README: hello.c through FetchContent, from a local repository"
hello=$work/hello-fetch-content
mkdir "$hello"
cp "$work/hello.c" "$hello/"
block "From the sources: add_subdirectory or FetchContent" 1 >"$work/fetch-content.cmake"
ref=$(sed -n 's/^ *GIT_TAG  *\([^ ]*\).*/\1/p' "$work/fetch-content.cmake")
[ -n "$ref" ] || fail "the FetchContent example names no GIT_TAG"
# The reference must be one this repository has (checked where the tree is a
# git checkout), and a branch, so that a repository of the tree under test
# can offer it under the same name.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" rev-parse --verify --quiet "$ref^{commit}" >/dev/null ||
    git -C "$root" rev-parse --verify --quiet "refs/remotes/origin/$ref^{commit}" >/dev/null ||
    fail "GIT_TAG $ref of the FetchContent example names nothing in this repository"
fi
git check-ref-format --branch "$ref" >/dev/null 2>&1 || fail "GIT_TAG $ref of the FetchContent example is no branch name"
# The example runs as written, with only its repository address pointed at a
# local repository whose branch $ref holds the tree under test.
repo=$work/cfgfile-repository
copy_tree "$repo"
quietly git -C "$repo" init -q -b "$ref"
quietly git -C "$repo" add -A
quietly git -C "$repo" -c user.name=readme -c user.email=readme@localhost commit -q -m "the tree under test"
sed "s|^\( *GIT_REPOSITORY  *\)[^ ]*|\1$repo|" "$work/fetch-content.cmake" >"$hello/CMakeLists.txt"
[ "$(diff "$work/fetch-content.cmake" "$hello/CMakeLists.txt" | grep -c '^[<>]')" = 2 ] ||
  fail "the FetchContent example has not exactly one GIT_REPOSITORY line to point at the local repository"
quietly cmake -S "$hello" -B "$hello/build"
quietly cmake --build "$hello/build"
cp "$hello/build/hello" "$hello/"
check_runs "$hello"

echo "README: shared library, hello.c through pkg-config with a run path"
home=$work/home-shared
mkdir "$home"
run_sh "Shared library" 1 "$src" "$home"
hello=$work/hello-shared
mkdir "$hello"
cp "$work/hello.c" "$hello/"
# The pkg-config block before it has set PKG_CONFIG_PATH in the reader's shell.
PKG_CONFIG_PATH=$home/.local/lib/pkgconfig run_sh "Shared library" 2 "$hello" "$home"
readelf -d "$hello/hello" | grep -q 'NEEDED.*\[libcfgfile\.so\.1\]' || fail "the shared example's hello does not load libcfgfile.so.1"
check_runs "$hello"

echo "README examples ok"
