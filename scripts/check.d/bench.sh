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
"$build/bench/cfgfile_bench" --smoke
"$build/bench/cfgfile_bench" --smoke --memory
