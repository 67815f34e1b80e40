#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a layer above its own or
# from another program's folder: includes point down only, the way the
# libraries in src/*/CMakeLists.txt link.
set -euo pipefail
cd "$(dirname "$0")/../src"

# Every folder under src/ with sources, and the folders it may include besides
# its own. The layers: platform <- dos <- data <- the programs; inside a
# program, door/core sits on door/runtime and fill on fill/msgbase.
declare -A may_include=(
  [platform]=""
  [dos]="platform"
  [data]="dos platform"
  [door/runtime]="data dos platform"
  [door/core]="door/runtime data dos platform"
  [fill/msgbase]="data dos platform"
  [fill]="fill/msgbase data dos platform"
  [comma]="data dos platform"
  [tools/dsz]="data dos platform"
)

failures=0
while IFS= read -r file; do
  folder=$(dirname "$file")
  folder=${folder#./}
  if [[ ! -v may_include[$folder] ]]; then
    echo "src/${file#./}: its folder $folder is missing from the table in scripts/check_layers.sh"
    failures=$((failures + 1))
    continue
  fi
  allowed="$folder ${may_include[$folder]}"
  while IFS=: read -r line header; do
    target=$(dirname "$header")
    [ "$target" = . ] && target=$folder
    if [[ " $allowed " != *" $target "* ]]; then
      echo "src/${file#./}:$line: includes \"$header\": $folder may include only from: $allowed"
      failures=$((failures + 1))
    fi
  done < <(awk -F'"' '/^[ \t]*#[ \t]*include[ \t]*"/ { print FNR ":" $2 }' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) against the layering"
  exit 1
fi
echo "check_layers: every include under src/ points down"
