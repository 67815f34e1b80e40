#!/usr/bin/env bash
# Installs what is needed, builds Tolvane and runs it on the bundled demo home
# directory. The demo files are copied first, so the tree stays as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF

run="$root/build/demo-home"
rm -rf "$run"
cp -r "$root/demo" "$run"
cd "$run/listings"

# Listings are code page 437 text; show them in the terminal's UTF-8.
show() { iconv -f CP437 -t UTF-8 "$1" | tr -d '\r'; }

echo "Before:"
show SFFILES.BBS
echo
"$root/build/release/src/comma/comma" SFFILES.BBS move
echo
echo "After (in $run/listings/SFFILES.BBS):"
show SFFILES.BBS
