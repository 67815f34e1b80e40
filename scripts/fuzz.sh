#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang in build/fuzz and runs each for
# SECONDS (default 20) from its seed corpus in fuzz/corpus/<target>/, copied to
# a scratch directory so the tree is left as it is. Fails when any target
# crashes, hangs or breaks one of its checks; the input that did it is kept in
# build/fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]
# FUZZ_JOBS=N runs N targets at a time (default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
jobs=${FUZZ_JOBS:-1}
case $seconds in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

"$root/scripts/setup.sh"

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ not found" >&2
  exit 1
fi
dir="$root/build/fuzz"
echo "== fuzz build"
CXX=$cxx "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF

targets=()
for source in "$root"/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" _fuzzer.cpp)
  if [ ! -d "$root/fuzz/corpus/$name" ]; then
    echo "fuzz.sh: no seed corpus fuzz/corpus/$name" >&2
    exit 1
  fi
  targets+=("$name")
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
findings="$dir/findings"
mkdir -p "$findings"

# Runs one target; its log is $scratch/<target>/log.
run_target() {
  local name=$1 work="$scratch/$1"
  mkdir -p "$work/tmp"
  cp -r "$root/fuzz/corpus/$name" "$work/corpus"
  local status=0
  (cd "$work" && TMPDIR="$work/tmp" "$dir/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$work/" corpus >"$work/log" 2>&1) || status=$?
  echo "$status" >"$work/status"
}

echo "== fuzzing ${#targets[@]} targets for ${seconds} s each"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for name in "${targets[@]}"; do
  work="$scratch/$name"
  status=$(cat "$work/status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  corpus=$(ls "$work/corpus" | wc -l)
  if [ "$status" = 0 ]; then
    printf '%-14s ok      %10s runs, corpus %s\n' "$name" "${runs:-?}" "$corpus"
  else
    failed=1
    printf '%-14s FAILED  exit %s\n' "$name" "$status"
    for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
      [ -e "$artifact" ] || continue
      cp "$artifact" "$findings/$name-$(basename "$artifact")"
      echo "  input kept: $findings/$name-$(basename "$artifact")"
      echo "  repeat it:  $dir/fuzz/${name}_fuzzer $findings/$name-$(basename "$artifact")"
    done
    grep -E 'ERROR|property broken|runtime error|SUMMARY' "$work/log" | head -20 | sed 's/^/  /'
  fi
done
exit $failed
