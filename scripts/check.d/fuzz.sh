#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each for a while on a
# copy of its seed corpus, so that the run adds nothing to the repository.
# Fails on any crash or broken invariant; the input that caused it is kept
# and its path printed.  Skipped when clang++ is not installed.
# FUZZ_SECONDS sets the time per target (default 60); 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
case $seconds in
  '' | *[!0-9]*) echo "FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" >&2; exit 1 ;;
esac
if [ "$seconds" -eq 0 ]; then
  echo "FUZZ_SECONDS=0: fuzzing skipped"
  exit 0
fi

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "clang++ not found: fuzzing skipped"
  exit 0
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-fuzz "${generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCFGFILE_BUILD_FUZZERS=ON -DCFGFILE_BUILD_TESTS=OFF \
  -DCFGFILE_BUILD_DEMO=OFF -DCFGFILE_BUILD_BENCH=OFF -DCFGFILE_WERROR=ON
cmake --build build-fuzz -j "$jobs" --target fuzz_input_config fuzz_update_config fuzz_fast_paths

work=$(mktemp -d "${TMPDIR:-/tmp}/cfgfile_fuzz_run.XXXXXX")
failed=0
for target in input_config update_config fast_paths; do
  corpus=$work/$target/corpus
  artifacts=$work/$target/artifacts
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/$target/* "$corpus"/
  log=$work/$target/log
  status=0
  build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, exit status $status"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "$log"
    for found in "$artifacts"/*; do
      [ -e "$found" ] && echo "fuzz_$target: failing input kept in $found"
    done
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a failure; the run's files are in $work"
  exit 1
fi
rm -rf "$work"
