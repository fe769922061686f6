#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows leg: the library, the demonstration program and the tests
# cross-built with mingw-w64 (GoogleTest too, from Debian's sources), the
# suite run under wine, and the demonstration's two runs compared with the
# Linux build's: the same lines and the same 80-byte test.cfg.  Then the DLL:
# built shared, with a C program that imports bool_names from it.  Skipped,
# saying so, when the tools are missing (Debian: mingw-w64, wine, wine64,
# googletest).  Wine runs on the host's file system: what Windows itself does
# with locks and flushes on NTFS is not proven here (see docs/platforms.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

skip() {
  echo "Windows leg skipped: $*"
  exit 0
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 ||
  skip "no mingw-w64 cross compiler (Debian: mingw-w64)"
command -v wine >/dev/null 2>&1 || skip "no wine (Debian: wine wine64)"
[ -f /usr/src/googletest/CMakeLists.txt ] || skip "no GoogleTest sources in /usr/src/googletest (Debian: googletest)"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=${CFGFILE_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-windows
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake

# A wine prefix of this leg's own, made once; no dialogs for Mono or Gecko.
export WINEPREFIX=$root/$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$build"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wine cmd /c exit >/dev/null 2>&1 || skip "wine cannot run a Windows program here"

echo "GoogleTest for mingw-w64"
scripts/build-googletest "$root/$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain"

cmake -S . -B "$build/static" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCFGFILE_WERROR=ON -DCFGFILE_BUILD_TESTS=ON -DCFGFILE_BUILD_BENCH=OFF \
  -DGTest_DIR="$root/$build/googletest/lib/cmake/GTest"
cmake --build "$build/static" -j "$jobs"
ctest --test-dir "$build/static" --output-on-failure -j "$jobs" --timeout 600
# What Windows lacks for a test is said by the test itself.
echo "skipped on Windows:"
tr -d '\r' <"$build/static/Testing/Temporary/LastTest.log" | grep -A1 ': Skipped$' | grep -v -e ': Skipped$' -e '^--$' |
  sort | uniq -c

# The demonstration program twice in an empty directory, on Windows and on
# Linux: the same lines (the console's CR LF taken as LF) and the same file.
echo "demonstration program: two runs under wine and on Linux"
linux=$build/demo-linux
cmake -S . -B "$linux" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DCFGFILE_BUILD_TESTS=OFF \
  -DCFGFILE_BUILD_BENCH=OFF -DCFGFILE_INSTALL=OFF >/dev/null
cmake --build "$linux" -j "$jobs" --target cfgfile_demo >/dev/null
rm -rf "$build/run-windows" "$build/run-linux"
mkdir -p "$build/run-windows" "$build/run-linux"
for run in 1 2; do
  (cd "$build/run-windows" && wine "$root/$build/static/demo/cfgfile_demo.exe" | tr -d '\r' >"out.$run")
  (cd "$build/run-linux" && "$root/$linux/demo/cfgfile_demo" >"out.$run")
  cmp "$build/run-windows/out.$run" "$build/run-linux/out.$run" ||
    { diff "$build/run-windows/out.$run" "$build/run-linux/out.$run" || true; echo "Windows leg: run $run printed other lines" >&2; exit 1; }
  cmp "$build/run-windows/test.cfg" "$build/run-linux/test.cfg" ||
    { echo "Windows leg: test.cfg differs after run $run" >&2; exit 1; }
done
[ "$(wc -c <"$build/run-windows/test.cfg")" -eq 80 ] || { echo "Windows leg: test.cfg is not 80 bytes" >&2; exit 1; }
[ "$(ls "$build/run-windows")" = "$(printf 'out.1\nout.2\ntest.cfg')" ] ||
  { echo "Windows leg: the runs left $(ls "$build/run-windows")" >&2; exit 1; }

# The DLL: its users import the four names (the data bool_names needs it);
# the C test links the DLL, the other tests a static copy of the internals.
echo "the DLL and a C program that imports from it"
cmake -S . -B "$build/shared" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON -DCFGFILE_WERROR=ON -DCFGFILE_BUILD_TESTS=ON -DCFGFILE_BUILD_BENCH=OFF \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/$build/shared/bin" -DGTest_DIR="$root/$build/googletest/lib/cmake/GTest"
cmake --build "$build/shared" -j "$jobs" --target c_api_test
exports=$(x86_64-w64-mingw32-objdump -p "$build/shared/bin/libcfgfile.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[/ && $NF != "Table" { print $NF }' | sort)
[ "$exports" = "$(printf 'bool_names\ncopy_file\ninput_config\nupdate_config')" ] ||
  { echo "Windows leg: the DLL exports
$exports" >&2; exit 1; }
ctest --test-dir "$build/shared" --output-on-failure -R '^c_api_test$'
echo "Windows leg ok"
