#!/usr/bin/env bash
# Builds the door and the benchmarks (Release) and runs the three remote-caller
# benchmarks in one go, then prints each figure beside its baseline, with the
# ratio and the target. Not a test: nothing here fails a build.
#
#   1. idle CPU: the door (tolvn, a drop file, TOLVN_COM1=listen:127.0.0.1:PORT,telnet)
#      is brought to its main menu prompt by a scripted telnet caller, who then
#      sends nothing; the door's CPU time over that wait, against the CPU time
#      of `sleep` waiting as long (its whole life). Target: under 1% of one core.
#   2. key echo: at the main menu prompt a digit is typed and timed until its
#      echo arrives, then rubbed out with Backspace; against a plain echo server
#      process on a TCP loopback socket, the two taking turns round by round.
#      Target: p99 within 2 ms of the plain echo's p99.
#   3. listing throughput: a generated listing sent line by line through
#      SendText, the serial driver and the emulated UART to one end of a socket
#      pair (COM1 bound to fd:N, opened by OpenCallerPort), waiting through Idle
#      for room instead of letting SendText drop lines; a reader thread checks
#      every byte. Against the same lines written to a socket pair directly, one
#      write per line. Target: at least 20% of direct and at least 2 MB/s.
#      Also shown, for information: the same with the local screen mirror on
#      (as the door runs), and the listing written to the socket in one write.
# Loopback only; every step is bounded in time; nothing is left running.
# Exit status: 0 when every figure was measured (whether or not it met its
# target), 1 when one could not be.
#
# Settings (environment):
#   TOLVANE_BENCH_BUILD         build directory (default build/bench)
#   TOLVANE_BENCH_IDLE_SECONDS  the quiet wait of benchmark 1 (default 10)
#   TOLVANE_BENCH_ROUNDS        key echo rounds (default 300)
#   TOLVANE_BENCH_MEGABYTES     size of the listing in MB (default 2)
#   TOLVANE_BENCH_RUNS          throughput runs of each kind, the median counts (default 5)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BENCH_BUILD:-$root/build/bench}
idle=${TOLVANE_BENCH_IDLE_SECONDS:-10}
rounds=${TOLVANE_BENCH_ROUNDS:-300}
megabytes=${TOLVANE_BENCH_MEGABYTES:-2}
runs=${TOLVANE_BENCH_RUNS:-5}

# The project takes bench/ in behind TOLVANE_BENCH; until it does, a small
# wrapper project builds the program and the benchmarks side by side.
if grep -q 'TOLVANE_BENCH' "$root/CMakeLists.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON \
    >/dev/null || exit 1
  door="$build/src/door/core/tolvn"
else
  build="$build-standalone"
  cmake -S "$root/bench/standalone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
  door="$build/tolvane/src/door/core/tolvn"
fi
caller="$build/bench/bench_caller"
output="$build/bench/bench_output"
work="$build/bench-work"  # bench_caller makes its own run-XXXXXX scratch directory in it

echo "== building (Release) in $build"
built=()
for target in tolvn bench_caller bench_output; do
  if ninja -C "$build" "$target" >"$build/build-$target.log" 2>&1; then
    built+=("$target")
  else
    echo "   $target did not build; see $build/build-$target.log:"
    grep -m 5 -E 'error|undefined reference' "$build/build-$target.log" | sed 's/^/     /'
  fi
done
have() { [[ " ${built[*]} " == *" $1 "* ]]; }

rows=()
collect() {  # runs a benchmark program, showing its output and keeping its ROW lines
  local line
  while IFS= read -r line; do
    if [[ $line == ROW\|* ]]; then rows+=("${line#ROW|}"); else echo "   $line"; fi
  done < <("$@" 2>&1; echo "(exit status $?)")
}
placeholder() {  # a row for a figure the program did not print (it failed or was stopped)
  local name=$1 row
  for row in "${rows[@]}"; do [[ $row == "$name"* ]] && return; done
  rows+=("$2")
}

status=0
echo "== 1. and 2. a telnet caller at the main menu: idle CPU, then key echo"
have tolvn || door="$build/tolvn-not-built"  # never a stale binary
if have bench_caller; then
  have tolvn || echo "   (tolvn did not build: only the plain echo can be measured)"
  collect timeout 300 "$caller" --door "$door" --demo "$root/demo" --work "$work" \
    --idle-seconds "$idle" --rounds "$rounds"
  placeholder "idle CPU" "idle CPU, $idle s at the main menu|not measured|-|-|< 1% of one core|not run"
  placeholder "key echo p99" "key echo p99|not measured|-|-|p99 within 2 ms of plain|not run"
else
  rows+=("idle CPU, $idle s at the main menu|not built|-|-|< 1% of one core|not run")
  rows+=("key echo p50|not built|-|-|-|-")
  rows+=("key echo p99|not built|-|-|p99 within 2 ms of plain|not run")
  status=1
fi

echo "== 3. listing throughput: SendText through the driver to a socket pair, against direct writes"
if have bench_output; then
  collect timeout 600 "$output" --megabytes "$megabytes" --runs "$runs"
  placeholder "output throughput" "output throughput|not measured|-|-|>= 20% of direct and >= 2 MB/s|not run"
else
  rows+=("output throughput|not built|-|-|>= 20% of direct and >= 2 MB/s|not run")
  status=1
fi

echo
echo "== summary ($(uname -m), $(nproc) CPUs, Release build, loopback)"
printf '%s\n' "figure|tolvn|baseline|ratio|target|verdict" "${rows[@]}" |
  awk -F'|' '
    { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } n = NR; f = NF }
    END { for (r = 1; r <= n; ++r) { line = ""; for (i = 1; i <= f; ++i) line = line sprintf("%-" width[i] + 2 "s", cell[r, i]); sub(/ +$/, "", line); print line } }'
for row in "${rows[@]}"; do
  [[ $row == *"|not run" ]] && status=1
done
exit $status
