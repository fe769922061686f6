#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmark in the checked build directory and runs it briefly on
# its 1 KB file, timings and peak memory, and the record cost measurement for
# two rounds, so that they keep building and running.  Nothing is asserted
# about speed: the numbers are only printed.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
if cmake --build "$build" --target help 2>/dev/null | grep -Eq '(^|[[:space:]])cfgfile_record_cost([:[:space:]]|$)'; then
  cmake --build "$build" --target cfgfile_record_cost
  cost="$PWD/$build/bench/cfgfile_record_cost"
  (cd "${TMPDIR:-/tmp}" && "$cost" 2)
fi
if ! cmake --build "$build" --target help 2>/dev/null | grep -Eq '(^|[[:space:]])cfgfile_bench([:[:space:]]|$)'; then
  echo "note: no cfgfile_bench target (Google Benchmark not found); benchmark smoke run skipped"
  exit 0
fi
cmake --build "$build" --target cfgfile_bench

# Google Benchmark warns "Library was built as DEBUG" when its own library was
# compiled without NDEBUG, as Debian's package is: the warning is about that
# library, not about cfgfile.  The line after it says so where it is printed.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
explain_warnings() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      *'Library was built as DEBUG'*)
        echo "note: that warning is Google Benchmark's about its own library as the system's package built it;" \
          "cfgfile and the benchmark are built here as ${build_type:-the default build type}, and nothing is asserted about speed" ;;
    esac
  done
}
# stderr through explain_warnings, stdout as it is.
{ "$build/bench/cfgfile_bench" --smoke 2>&1 1>&3 3>&- | explain_warnings >&2; } 3>&1
{ "$build/bench/cfgfile_bench" --smoke --memory 2>&1 1>&3 3>&- | explain_warnings >&2; } 3>&1
