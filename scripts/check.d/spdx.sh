#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the tree starts with its licence's SPDX line, in the
# comment form of its language, right after a shebang line where it has one:
# C++ sources `// ...`, C sources and headers `/* ... */`, shell, CMake and
# pkg-config files `# ...`.  A file added without it fails this check.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

id='SPDX-License-Identifier: MIT'
missing=()

# The SPDX line a file needs, or nothing for a file that is no source.
wanted() {
  case $1 in
    *.cpp | *.cc) echo "// $id" ;;
    *.c | *.h | *.hpp | *.map) echo "/* $id */" ;;
    *.sh | */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in) echo "# $id" ;;
    *) if head -n 1 "$1" | grep -q '^#!.*\(ba\)\?sh'; then echo "# $id"; fi ;;
  esac
}

while IFS= read -r -d '' file; do
  file=${file#./}
  want=$(wanted "$file")
  [ -n "$want" ] || continue
  line=$(head -n 1 "$file")
  case $line in '#!'*) line=$(sed -n 2p "$file") ;; esac
  [ "$line" = "$want" ] || missing+=("$file (wants: $want)")
done < <(find . \( -name .git -o -path './build*' -o -path ./fuzz/corpus -o -path ./tests/data \) -prune -o -type f -print0)

if [ ${#missing[@]} -gt 0 ]; then
  echo "source files without their SPDX line at the top:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "every source file carries its SPDX line"
