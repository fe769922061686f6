#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses cfgfile the ways its users do.  A static and a shared build are each
# installed into a temporary prefix; against each, a C99 program is built with
# cc through pkg-config, and C++17 programs with CMake through find_package
# (one with cfgfile.h, one with cfgfile.hpp in C++17 and C++20), and all are
# run on files of their own.  The shared library must export the
# C API and nothing else.  A C project that embeds the source tree with
# add_subdirectory must get the library target alone, install nothing, and
# leave its C++14 target's standard alone.  Without GoogleTest the project
# still configures and builds everything but the tests.
# Everything happens in a temporary directory, removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$root/tests/consumer
work=$(mktemp -d "${TMPDIR:-/tmp}/cfgfile-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 2)
cc=${CC:-cc}

fail() {
  echo "consumer: $*" >&2
  exit 1
}

# Runs a command with its output kept in a log, shown only when it fails.
quietly() {
  local log=$work/last.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# A new empty directory under the work directory.
fresh_dir() {
  mktemp -d "$work/run.XXXXXX"
}

version=$(sed -n 's/^#define CFGFILE_VERSION_STRING *"\([0-9][0-9.]*\)"$/\1/p' "$root/config/cfgfile.h")
[ -n "$version" ] || fail "no CFGFILE_VERSION_STRING in config/cfgfile.h"
major=${version%%.*}

# The dynamic symbols a shared libcfgfile defines: the C API of cfgfile.h.
public_symbols='bool_names
copy_file
input_config
update_config'

# build_and_install KIND CMAKE_ARGS...: configures and builds the library in
# $work/KIND/build and installs it into $work/KIND/prefix.
build_and_install() {
  local kind=$1
  shift
  quietly cmake -S "$root" -B "$work/$kind/build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCFGFILE_WERROR=ON -DCFGFILE_BUILD_BENCH=OFF "$@"
  quietly cmake --build "$work/$kind/build" -j "$jobs"
  quietly cmake --install "$work/$kind/build" --prefix "$work/$kind/prefix"
}

# check_install KIND: the installed files, the pkg-config data, and for the
# shared library its soname and exported symbols.  Sets libdir.
check_install() {
  local kind=$1 prefix=$work/$1/prefix pc
  pc=$(find "$prefix" -path '*/pkgconfig/cfgfile.pc')
  [ -n "$pc" ] || fail "$kind: no pkgconfig/cfgfile.pc in the prefix"
  libdir=$(dirname "$(dirname "$pc")")

  [ "$(ls "$prefix/include" | tr '\n' ' ')" = "cfgfile.h cfgfile.hpp " ] ||
    fail "$kind: include/ holds $(ls "$prefix/include"), not cfgfile.h and cfgfile.hpp"
  for f in cfgfileConfig.cmake cfgfileConfigVersion.cmake cfgfileTargets.cmake; do
    [ -f "$libdir/cmake/cfgfile/$f" ] || fail "$kind: $f is not installed"
  done
  cmp -s "$root/LICENSE" "$prefix/share/doc/cfgfile/LICENSE" || fail "$kind: share/doc/cfgfile/LICENSE is not the licence"
  local doc
  for doc in "$root"/README.md "$root"/docs/*.md; do
    doc=${doc#"$root"/}
    cmp -s "$root/$doc" "$prefix/share/doc/cfgfile/$doc" || fail "$kind: share/doc/cfgfile/$doc is not the source tree's $doc"
  done

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion cfgfile)" = "$version" ] || fail "$kind: pkg-config gives version $(pkg-config --modversion cfgfile)"
  # The users of a shared library import its names (CFGFILE_API in cfgfile.h).
  local shared_define=no
  grep -qw -- -DCFGFILE_SHARED <<<"$(pkg-config --cflags cfgfile)" && shared_define=yes
  [ "$shared_define" = "$([ "$kind" = shared ] && echo yes || echo no)" ] ||
    fail "$kind: pkg-config --cflags gives '$(pkg-config --cflags cfgfile)'"

  if [ "$kind" = static ]; then
    [ -f "$libdir/libcfgfile.a" ] || fail "static: libcfgfile.a is not installed"
    ! ls "$libdir"/libcfgfile.so* >/dev/null 2>&1 || fail "static: a shared library is installed"
  else
    [ -f "$libdir/libcfgfile.so.$version" ] || fail "shared: libcfgfile.so.$version is not installed"
    [ "$(readlink "$libdir/libcfgfile.so")" = "libcfgfile.so.$major" ] || fail "shared: libcfgfile.so does not link to libcfgfile.so.$major"
    [ ! -e "$libdir/libcfgfile.a" ] || fail "shared: a static library is installed"
    readelf -d "$libdir/libcfgfile.so" | grep -q "SONAME.*\[libcfgfile\.so\.$major\]" || fail "shared: the soname is not libcfgfile.so.$major"
    local exported
    exported=$(nm -D --defined-only "$libdir/libcfgfile.so" | awk '{ print $NF }' | sort)
    [ "$exported" = "$public_symbols" ] || fail "shared: exported symbols are
$exported
expected
$public_symbols"
  fi
}

# check_links KIND PROGRAM: a static consumer carries the library; a shared
# one loads the installed libcfgfile.so.MAJOR.
check_links() {
  local needs
  needs=$(readelf -d "$2" | grep NEEDED || true)
  if [ "$1" = static ]; then
    ! grep -q libcfgfile <<<"$needs" || fail "static: $2 needs a shared libcfgfile"
  else
    grep -q "\[libcfgfile\.so\.$major\]" <<<"$needs" || fail "shared: $2 does not need libcfgfile.so.$major"
  fi
}

# (a) C99, cc and pkg-config.  The plain --libs must link a C program against
# the static library, whose C++ runtime the archive cannot bring itself.
check_c_consumer() {
  local kind=$1 dir
  dir=$(fresh_dir)
  # shellcheck disable=SC2046  # pkg-config output is a list of flags
  quietly "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags cfgfile) \
    "$consumer/c/main.c" $(pkg-config --libs cfgfile) -o "$dir/c_consumer"
  check_links "$kind" "$dir/c_consumer"
  (cd "$dir" && quietly env LD_LIBRARY_PATH="$libdir" ./c_consumer) || fail "$kind: the C consumer failed"
}

# (b) C++17, CMake and find_package; CMake's build RPATH finds a shared
# library without LD_LIBRARY_PATH.
check_cmake_consumer() {
  local kind=$1 type dir
  [ "$kind" = static ] && type=STATIC_LIBRARY || type=SHARED_LIBRARY
  quietly cmake -S "$consumer/cmake" -B "$work/$kind/cmake-consumer" "${generator[@]}" \
    -DCMAKE_PREFIX_PATH="$work/$kind/prefix" -DCFGFILE_EXPECT_VERSION="$version" -DCFGFILE_EXPECT_TYPE=$type
  quietly cmake --build "$work/$kind/cmake-consumer"
  check_links "$kind" "$work/$kind/cmake-consumer/cmake_consumer"
  dir=$(fresh_dir)
  (cd "$dir" && quietly "$work/$kind/cmake-consumer/cmake_consumer") || fail "$kind: the CMake consumer failed"
  for std in 17 20; do
    dir=$(fresh_dir)
    (cd "$dir" && quietly "$work/$kind/cmake-consumer/hpp_consumer_$std") || fail "$kind: the C++$std cfgfile.hpp consumer failed"
  done
  if [ "$kind" = shared ]; then
    ldd "$work/$kind/cmake-consumer/cmake_consumer" | grep -q "libcfgfile\.so\.$major => $libdir/" ||
      fail "shared: the CMake consumer does not load the installed library"
  fi
}

# The package accepts requests for its own major version, up to its own
# version, and no others.
check_version_rule() {
  local want accept
  while read -r want accept; do
    quietly cmake -S "$consumer/version" -B "$work/version-$want" "${generator[@]}" \
      -DCMAKE_PREFIX_PATH="$work/static/prefix" -DCFGFILE_WANT="$want" -DCFGFILE_ACCEPT="$accept"
  done <<EOF
$major.0 ON
$version ON
$((major - 1)).9 OFF
$major.999 OFF
$((major + 1)).0 OFF
EOF
}

echo "static library: build, install, C and C++ consumers"
build_and_install static -DCFGFILE_BUILD_TESTS=OFF -DCFGFILE_BUILD_DEMO=OFF
check_install static
check_c_consumer static
check_cmake_consumer static
check_version_rule

# The shared build is the project's own full build, tests included, so that
# they run against the shared library too.
echo "shared library: build with tests, install, exported symbols, C and C++ consumers"
build_and_install shared -DBUILD_SHARED_LIBS=ON
quietly ctest --test-dir "$work/shared/build" -j "$jobs" --output-on-failure
check_install shared
check_c_consumer shared
check_cmake_consumer shared

# (c) add_subdirectory: the library alone, no install rules, unless asked.
echo "add_subdirectory: library target only, nothing installed"
quietly cmake -S "$consumer/subdir" -B "$work/subdir" "${generator[@]}" -DCFGFILE_SOURCE_DIR="$root"
quietly cmake --build "$work/subdir" -j "$jobs"
dir=$(fresh_dir)
(cd "$dir" && quietly "$work/subdir/subdir_consumer") || fail "subdir: the consumer failed"
(cd "$dir" && quietly "$work/subdir/subdir_cxx14") || fail "subdir: the C++14 consumer failed"
quietly cmake --install "$work/subdir" --prefix "$work/subdir-prefix"
[ ! -e "$work/subdir-prefix" ] || fail "subdir: installing the embedding project installs $(cd "$work/subdir-prefix" && find . -type f)"
quietly cmake -S "$consumer/subdir" -B "$work/subdir-demo" "${generator[@]}" -DCFGFILE_SOURCE_DIR="$root" \
  -DCFGFILE_BUILD_DEMO=ON "-DCFGFILE_EXPECT_TARGETS=cfgfile;cfgfile_demo"

# (d) No GoogleTest: the library, the demonstration program and the benchmark
# build, and the configure output says in one line how to get the tests.
echo "without GoogleTest: library, demo and benchmark build; one line on the tests"
log=$work/no-gtest.log
cmake -S "$root" -B "$work/no-gtest" "${generator[@]}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 ||
  { cat "$log" >&2; fail "no-gtest: configuring without GoogleTest fails"; }
[ "$(grep -c 'GoogleTest not found.*libgtest-dev' "$log")" = 1 ] || { cat "$log" >&2; fail "no-gtest: configuring does not say once how to get the tests"; }
quietly cmake --build "$work/no-gtest" -j "$jobs"
[ -x "$work/no-gtest/demo/cfgfile_demo" ] || fail "no-gtest: the demonstration program is not built"
if grep -q 'Google Benchmark not found' "$log"; then
  echo "note: Google Benchmark not installed: the benchmark is not part of this check"
else
  [ -x "$work/no-gtest/bench/cfgfile_bench" ] || fail "no-gtest: the benchmark is not built"
fi

echo "consumers ok"
