#!/usr/bin/env bash
# Checks that every include under src/ points down the layers, installs what is
# needed, builds Tolvane twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/check_layers.sh"
"$root/scripts/setup.sh"

status=0
for variant in debug sanitize; do
  dir="$root/build/$variant"
  opts=(-DCMAKE_BUILD_TYPE=Debug)
  [ "$variant" = sanitize ] && opts+=(-DTOLVANE_SANITIZE=ON)
  echo "== $variant build"
  "$root/scripts/build.sh" "$dir" "${opts[@]}"
  echo "== $variant tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
done
exit $status
