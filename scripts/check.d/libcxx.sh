#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite built with clang++ and LLVM's C++ library, libc++, which
# macOS and FreeBSD use: the library must need nothing that libc++ 14 lacks
# (it has no floating-point std::from_chars or std::to_chars, for one).
# GoogleTest is built with libc++ for it, from Debian's sources.  Skipped,
# saying so, when clang++ cannot link a libc++ program (Debian: libc++-dev,
# libc++abi-dev) or the GoogleTest sources are missing (Debian: googletest).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

skip() {
  echo "libc++ leg skipped: $*"
  exit 0
}

command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1 || skip "clang++ not found"
probe=$(mktemp -d "${TMPDIR:-/tmp}/cfgfile-libcxx.XXXXXX")
trap 'rm -rf "$probe"' EXIT
printf '#include <charconv>\n#include <optional>\nint main() { return 0; }\n' >"$probe/probe.cpp"
clang++ -std=c++17 -stdlib=libc++ "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 ||
  skip "clang++ -stdlib=libc++ cannot build a program (Debian: libc++-dev libc++abi-dev)"
[ -f /usr/src/googletest/CMakeLists.txt ] || skip "no GoogleTest sources in /usr/src/googletest (Debian: googletest)"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=${CFGFILE_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-libcxx
libcxx=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++)

echo "GoogleTest for libc++"
scripts/build-googletest "$root/$build/googletest" "${libcxx[@]}"

# The benchmark is left out: the installed Google Benchmark is built for
# libstdc++.
cmake -S . -B "$build" "${generator[@]}" "${libcxx[@]}" -DCFGFILE_WERROR=ON -DCFGFILE_BUILD_TESTS=ON \
  -DCFGFILE_BUILD_BENCH=OFF -DGTest_DIR="$root/$build/googletest/lib/cmake/GTest"
cmake --build "$build" -j "$jobs"
# Not one object may come from libstdc++.
if ldd "$build/tests/conversions_test" | grep -q 'libstdc++'; then
  echo "libc++ leg: conversions_test links libstdc++" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
