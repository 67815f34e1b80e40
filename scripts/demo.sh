#!/usr/bin/env bash
# Installs what is needed, builds Tolvane and runs the door for a local caller
# in this terminal, on a copy of the bundled demo home directory, so the tree
# stays as it is. Each run starts from a fresh copy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF

run="$root/build/demo-home"
rm -rf "$run"
cp -r "$root/demo" "$run"
cd "$run"
exec "$root/build/release/src/door/core/tolvn" LOCAL
