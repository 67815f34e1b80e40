#!/usr/bin/env bash
# Builds the door and the benchmarks (Release) and runs the remote-caller, the
# requests, the download and the fill-copy benchmarks in one go, then prints
# each figure beside its baseline, with the ratio and the target. Not a test:
# nothing here fails a build.
#
#   1. idle CPU: the door (tolvn, a drop file, TOLVN_COM1=listen:127.0.0.1:PORT,telnet)
#      is brought to its main menu prompt by a scripted telnet caller, who then
#      sends nothing; the door's CPU time over that wait (and its wake-ups, the
#      voluntary context switches), against the CPU time of `sleep` waiting as
#      long (its whole life). Target: at most 2x sleep's CPU time.
#   2. key echo: at the main menu prompt a digit is typed and timed until its
#      echo arrives, then rubbed out with Backspace; against a plain echo server
#      process on a TCP loopback socket, the two taking turns round by round.
#      Target: p99 within 2 ms of the plain echo's p99.
#   3. listing throughput: a generated listing sent line by line through
#      SendText, the serial driver and the emulated UART to one end of a socket
#      pair (COM1 bound to fd:N, opened by OpenCallerPort), waiting through Idle
#      for room instead of letting SendText drop lines; a reader thread checks
#      every byte. Against the same lines written to a socket pair directly, one
#      write per line. Target: at least 50% of direct. The same with the local
#      screen mirror on (as the door runs): at least 35% of direct. Also shown,
#      for information: the listing written to the socket in one write.
#   4. all-disc text search: a generated home directory of 50 discs x 20 areas
#      with about 200 MB of listings (bench/listing_fixture.cpp: fixed seed,
#      realistic lines, control-B breaks, continuation lines). The door, its
#      caller on a socket pair (COM1 bound to fd:3), is taken to the main menu;
#      T, a word that occurs nowhere, Enter, A at the area prompt, then every
#      page prompt and every disc's "Press Enter to continue or <Q>uit."
#      answered with Enter as it arrives. Timed from the A to the last disc's
#      prompt, against the wall time of `grep -F -i -c WORD` over the same
#      1000 listing files; one unmeasured run of each first (page cache warm),
#      then alternating runs, medians. Target: <= 1.0x grep. The same at a
#      smaller size is shown beside it.
#   5. the door's peak resident memory over that call (ru_maxrss from wait4,
#      so it bounds the peak during the search) at both listing sizes, beside
#      grep's. Target: under 8 MB, not growing with the listings.
#   6. concurrent queues: 16 doors in one home directory, each a caller of its
#      own (own drop file and node, daily limit 100) tagging the first 50 files
#      of an area at the browser's page prompts, all held at the main menu
#      until every one has 50 queued, then all ended at the same moment: once
#      by Q (Q, then its Enter and the goodbye's key each sent to all at once),
#      once by closing all lines at once. REQUESTS.DAT is then checked record
#      by record: size a multiple of 53, caller, file, disc and area, flag,
#      date, duplicates, missing ones; CALLERS.DAT for each caller's count of
#      the day, and ERRORS.LOG for lines. Target: all 800 found, none damaged.
#      The same with 255 doors (nodes 1..255, every node number a drop file
#      can give) of 10 requests each, 2550 in all; while all 255 wait at the
#      main menu before the Q round, the sum of their CPU time over
#      TOLVANE_BENCH_IDLE_SECONDS of wall time, as a fraction of one core.
#      Target: under 0.3 of one core.
#   7. Zmodem download: a 20 MB file (fixed-seed random bytes) waiting for a
#      caller in FILLED.DAT (bench/bench_download.cpp). The door (COM1 bound to
#      fd:3, our dsz first on its PATH) offers it at start-up; the scripted
#      caller answers Y, Y, Z and N (no log-off), and when sz's first Zmodem
#      header arrives hands its end of the line to real `rz -b`. Timed from
#      that header to rz's exit, the file checked byte for byte and the record
#      then marked "DOWNLOADED". Against `sz -b --resume -- FILE` (what dsz
#      runs) straight to rz over the same kind of line, timed the same way.
#      Both on a Unix socket pair and on a TCP connection on 127.0.0.1; one
#      unmeasured pair of runs, then door and direct taking turns; medians.
#      Target: at least 95% of direct.
#   8. the door's own CPU time over that transfer (/proc/PID/schedstat), beside
#      sz's of the direct runs. For information.
#      Then the same by Ymodem and by Xmodem (a 2 MB file, TCP on 127.0.0.1):
#      the caller answers Y or X at the protocol menu and real `rb -b` or
#      `rx -b -c FILE` takes the line once the door's last text before the
#      transfer has come (these senders say nothing until asked), timed from
#      then to its exit; against `sz --ymodem -- FILE` or `sx -- FILE` (what
#      dsz runs) straight to rb or rx, timed from just before the sender
#      starts. Every block waits for its acknowledgement, so this is where a
#      delay on the way shows. Target: at least 80% of direct.
#   9. fill copy: DREVIK's CopyRequestedFile, linked from the filling utility's
#      library and called directly (bench/bench_fill_copy.cpp) in a home
#      directory set up as the SysOp's (TOLVN.CFG read, D: bound to a scratch
#      CD-ROM), copying a 200 MB file from D:\FILES into the filled directory;
#      against `cp` of the same file to the same filesystem followed by an
#      fsync of its copy (the fill copy commits its file before renaming it
#      into place). Page cache warm, everything synced before each run,
#      alternating runs, medians; every fill copy compared byte for byte.
#      Target: at least 90% of the speed of cp + fsync ("fill copy, durable").
#      Shown beside it, for
#      information: against plain cp, and the same on a tmpfs, where that
#      commit costs nothing.
# Loopback only; every step is bounded in time; nothing is left running.
# Exit status: 0 when every figure was measured (whether or not it met its
# target), 1 when one could not be.
#
# Settings (environment):
#   TOLVANE_BENCH_BUILD         build directory (default build/bench)
#   TOLVANE_BENCH_IDLE_SECONDS  the quiet wait of benchmarks 1 and 6 (default 10)
#   TOLVANE_BENCH_ROUNDS        key echo rounds (default 300)
#   TOLVANE_BENCH_MEGABYTES     size of the listing in MB (default 2)
#   TOLVANE_BENCH_RUNS          throughput runs of each kind, the median counts (default 5)
#   TOLVANE_BENCH_LISTING_MB    listings of benchmarks 4 and 5 in all, in MB (default 200)
#   TOLVANE_BENCH_SMALL_LISTING_MB  the second size of benchmark 5, in MB (default 20; 0: none)
#   TOLVANE_BENCH_SEARCH_RUNS   measured search runs of the door and of grep each (default 5)
#   TOLVANE_BENCH_DOWNLOAD_MB   size of the downloaded file in MB (default 20)
#   TOLVANE_BENCH_DOWNLOAD_RUNS counted download runs of the door and of direct each (default 5)
#   TOLVANE_BENCH_BLOCK_DOWNLOAD_MB  size of the Ymodem and Xmodem downloads in MB (default 2)
#   TOLVANE_BENCH_FILL_MB       size of the file the fill copy copies, in MB (default 200)
#   TOLVANE_BENCH_FILL_RUNS     counted fill copies and cp runs each (default 5)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BENCH_BUILD:-$root/build/bench}
idle=${TOLVANE_BENCH_IDLE_SECONDS:-10}
rounds=${TOLVANE_BENCH_ROUNDS:-300}
megabytes=${TOLVANE_BENCH_MEGABYTES:-2}
runs=${TOLVANE_BENCH_RUNS:-5}
listing_mb=${TOLVANE_BENCH_LISTING_MB:-200}
small_listing_mb=${TOLVANE_BENCH_SMALL_LISTING_MB:-20}
search_runs=${TOLVANE_BENCH_SEARCH_RUNS:-5}
download_mb=${TOLVANE_BENCH_DOWNLOAD_MB:-20}
download_runs=${TOLVANE_BENCH_DOWNLOAD_RUNS:-5}
block_download_mb=${TOLVANE_BENCH_BLOCK_DOWNLOAD_MB:-2}
fill_mb=${TOLVANE_BENCH_FILL_MB:-200}
fill_runs=${TOLVANE_BENCH_FILL_RUNS:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON \
  >/dev/null || exit 1
door="$build/src/door/core/tolvn"
dsz="$build/src/tools/dsz/dsz"
caller="$build/bench/bench_caller"
output="$build/bench/bench_output"
requests="$build/bench/bench_requests"
download="$build/bench/bench_download"
fill_copy="$build/bench/bench_fill_copy"
# bench_caller makes its own run-XXXXXX scratch directory in it, bench_requests
# its requests-XXXXXX (the generated listings, removed when it ends; run.sh
# removes what a stopped run left).
work="$build/bench-work"

echo "== building (Release) in $build"
built=()
for target in tolvn dsz bench_caller bench_output bench_requests bench_download bench_fill_copy; do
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
  placeholder "idle CPU" "idle CPU, $idle s at the main menu|not measured|-|-|<= 2x sleep|not run"
  placeholder "key echo p99" "key echo p99|not measured|-|-|p99 within 2 ms of plain|not run"
else
  rows+=("idle CPU, $idle s at the main menu|not built|-|-|<= 2x sleep|not run")
  rows+=("key echo p50|not built|-|-|-|-")
  rows+=("key echo p99|not built|-|-|p99 within 2 ms of plain|not run")
  status=1
fi

echo "== 3. listing throughput: SendText through the driver to a socket pair, against direct writes"
if have bench_output; then
  collect timeout 600 "$output" --megabytes "$megabytes" --runs "$runs"
  placeholder "output throughput" "output throughput|not measured|-|-|>= 50% of direct|not run"
  placeholder "  the same, mirrored" "  the same, mirrored on the local screen|not measured|-|-|>= 35% of direct|not run"
else
  rows+=("output throughput|not built|-|-|>= 50% of direct|not run")
  rows+=("  the same, mirrored on the local screen|not built|-|-|>= 35% of direct|not run")
  status=1
fi

echo "== 4. to 6. requests: an all-disc text search against grep, the door's peak memory, 16 and 255 doors appending queues"
rm -rf "$work"/requests-*
if have bench_requests; then
  have tolvn || echo "   (tolvn did not build: only grep can be measured)"
  collect timeout 1200 "$requests" --door "$door" --demo "$root/demo" --work "$work" \
    --megabytes "$listing_mb" --small-megabytes "$small_listing_mb" --runs "$search_runs" --idle-seconds "$idle"
  placeholder "all-disc text search" "all-disc text search, $listing_mb MB|not measured|-|-|<= 1.0x grep|not run"
  placeholder "door peak RSS" "door peak RSS, $listing_mb MB listings|not measured|-|-|< 8 MB|not run"
  for shape in "16 50" "255 10"; do
    read -r doors each <<<"$shape"
    queue_target="$((doors * each)) expected|-|all found, none damaged|not run"
    for ending in "all Q at once" "all hung up at once"; do
      placeholder "$doors doors x $each requests, $ending" "$doors doors x $each requests, $ending|not measured|$queue_target"
    done
  done
  placeholder "255 doors idle" "255 doors idle at the main menu, together|not measured|-|-|< 0.3 of one core|not run"
  rm -rf "$work"/requests-*
else
  rows+=("all-disc text search, $listing_mb MB|not built|-|-|<= 1.0x grep|not run")
  rows+=("door peak RSS, $listing_mb MB listings|not built|-|-|< 8 MB|not run")
  rows+=("16 doors x 50 requests|not built|800 expected|-|all found, none damaged|not run")
  rows+=("255 doors x 10 requests|not built|2550 expected|-|all found, none damaged|not run")
  rows+=("255 doors idle at the main menu, together|not built|-|-|< 0.3 of one core|not run")
  status=1
fi

echo "== 7. and 8. downloads through the door to rz, rb and rx, against sz or sx straight to them; the door's CPU"
rm -rf "$work"/download-*
have tolvn || door="$build/tolvn-not-built"
have dsz || dsz="$build/dsz-not-built"
if have bench_download; then
  have tolvn || echo "   (tolvn did not build: the downloads cannot be measured)"
  have dsz || echo "   (dsz did not build: the downloads cannot be measured)"
  collect timeout 900 "$download" --door "$door" --dsz "$dsz" --demo "$root/demo" --work "$work" \
    --megabytes "$download_mb" --runs "$download_runs" --protocol zmodem
  for kind in "socket pair" "TCP loopback"; do
    placeholder "Zmodem download, $kind" \
      "Zmodem download, $kind, $download_mb MB|not measured|-|-|>= 95% of direct|not run"
  done
  for protocol in Ymodem Xmodem; do
    collect timeout 900 "$download" --door "$door" --dsz "$dsz" --demo "$root/demo" --work "$work" \
      --megabytes "$block_download_mb" --runs "$download_runs" --protocol "$protocol" --lines tcp
    placeholder "$protocol download, TCP loopback" \
      "$protocol download, TCP loopback, $block_download_mb MB|not measured|-|-|>= 80% of direct|not run"
  done
  rm -rf "$work"/download-*
else
  rows+=("Zmodem download, $download_mb MB|not built|-|-|>= 95% of direct|not run")
  for protocol in Ymodem Xmodem; do
    rows+=("$protocol download, TCP loopback, $block_download_mb MB|not built|-|-|>= 80% of direct|not run")
  done
  status=1
fi

echo "== 9. the fill copy (CopyRequestedFile) against cp + fsync"
rm -rf "$work"/fill-* /dev/shm/tolvane-bench-fill-*
if have bench_fill_copy; then
  collect timeout 900 "$fill_copy" --demo "$root/demo" --work "$work" --megabytes "$fill_mb" --runs "$fill_runs"
  placeholder "fill copy, durable" "fill copy, durable, $fill_mb MB|not measured|-|-|>= 90% of cp + fsync|not run"
  placeholder "  the same against plain cp" "  the same against plain cp|not measured|-|-|(information)|-"
  rm -rf "$work"/fill-* /dev/shm/tolvane-bench-fill-*
else
  rows+=("fill copy, durable, $fill_mb MB|not built|-|-|>= 90% of cp + fsync|not run")
  rows+=("  the same against plain cp|not built|-|-|(information)|-")
  status=1
fi

echo
echo "== summary ($(uname -m), Release build, loopback)"
echo "cores: $(nproc) available to this run, $(getconf _NPROCESSORS_ONLN) online; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "figure|tolvn|baseline|ratio|target|verdict" "${rows[@]}" |
  awk -F'|' '
    { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } n = NR; f = NF }
    END { for (r = 1; r <= n; ++r) { line = ""; for (i = 1; i <= f; ++i) line = line sprintf("%-" width[i] + 2 "s", cell[r, i]); sub(/ +$/, "", line); print line } }'
for row in "${rows[@]}"; do
  [[ $row == *"|not run" ]] && status=1
done
exit $status
