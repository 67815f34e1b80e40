#!/usr/bin/env bash
# Checks the installed tree: builds Tolvane in Release, packs it with
# `cpack -G DEB`, unpacks the package into a scratch root (no root needed) and
# runs the programs from there. A caller's call of the installed tolvn in a copy
# of the installed example home tags a file and quits; REQUESTS.DAT and
# CALLERS.DAT must then hold that request and that caller. drevik reaches its
# menu and quits, comma marks a listing, dsz refuses an empty command. The
# package's fields, its files against `cmake --install`, and every manual page
# rendering without warnings are checked as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh" dpkg-dev file groff-base man-db python3

build="$root/build/install-check"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF
rm -f "$build"/tolvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tolvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "install check: cpack made no one package" >&2; exit 1; }
deb=${debs[0]}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "install check: $*" >&2
  failures=$((failures + 1))
}

# The package: its name, its dependencies (lrzsz, and the C++ run-time
# dpkg-shlibdeps found), and the same files `cmake --install` installs.
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "package name is $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in lrzsz libc6 libstdc++6; do
  [[ ",$depends," =~ [,\ ]"$dep"[\ ,] ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -x "$deb" "$scratch/root"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
diff <(cd "$scratch/root/usr" && find . -type f | sort) <(cd "$scratch/prefix" && find . -type f | sort) ||
  fail "the package and cmake --install hold different files"

prefix="$scratch/root/usr"
for program in tolvn drevik comma dsz; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program missing"
done
for page in man1/tolvn.1 man1/drevik.1 man1/comma.1 man1/dsz.1 man5/tolvn.cfg.5; do
  file="$prefix/share/man/$page.gz"
  if [ ! -f "$file" ]; then
    fail "share/man/$page.gz missing"
  elif [ -n "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)" ]; then
    fail "share/man/$page renders with warnings"
  fi
done
# tolvn.cfg(5) names every key the configuration reader takes and every
# TOLVN_ variable the programs read.
config_page=$(zcat "$prefix/share/man/man5/tolvn.cfg.5.gz" 2>/dev/null || true)
for key in $(grep -o 'key == "[A-Z]*"' "$root/src/data/config.cpp" | cut -d'"' -f2 | sort -u); do
  grep -qE "^\.B[IR]? $key( |$)" <<<"$config_page" || fail "tolvn.cfg(5) does not describe the key $key"
done
for variable in $(grep -rhoE 'TOLVN_[A-Z]+' "$root/src" | sort -u); do
  grep -qF "$variable" <<<"$config_page" || fail "tolvn.cfg(5) does not name $variable"
done
example="$prefix/share/doc/tolvane/examples/demo"
[ -f "$example/TOLVN.CFG" ] || fail "the example home has no TOLVN.CFG"
[ $failures -eq 0 ] || exit 1

# A home made from the installed example, with the board's drop file for
# JOHN SMITH (security level 20, 60 minutes, colour) on COM1, node 1.
home="$scratch/home"
cp -r "$example" "$home"
drop=(1 "JOHN SMITH" 0 0 2400 1 60 0 'C:\SF\' TRUE 20 0 0 0 0 3600 0 0 0 0 0 0 0 1 0 0 0 0 0 0 "Test caller" 0 0 FALSE)
printf '%s\r\n' "${drop[@]}" >"$home/SFDOORS.DAT"
tagged=$(awk 'substr($0, 18, 1) == "," { print $1; exit }' "$home/listings/COMM.LST")

# The door as a stdio door on a socket pair, as a board runs it, and drevik with
# its screen kept in a file and its keys from a FIFO; nothing but the installed
# tree on PATH before the system's own directories.
mkfifo "$scratch/keys"
PATH="$prefix/bin:$PATH" python3 - "$home" "$scratch" <<'EOF' || failures=$((failures + 1))
import errno, os, re, select, socket, subprocess, sys, time

home, scratch = sys.argv[1], sys.argv[2]
DEADLINE = 60  # seconds for each step, generous on a loaded machine
# The main menu's prompt up to the colour of the entry: the cursor sequence
# before it holds digits, which must not pass for the echo of an area number.
MENU = re.compile(rb"\(\d+ mins\) Please Enter Menu Selection or Area Number: \x1b\[\d+;\d+H\x1b\[0m\x1b\[36m")
env = {k: v for k, v in os.environ.items() if not k.startswith("TOLVN_")}


class Failed(Exception):
    pass


class Call:
    def __init__(self):
        line, door_end = socket.socketpair()
        self.line = line
        self.stderr = os.path.join(scratch, "tolvn.stderr")
        with open(self.stderr, "wb") as err:
            self.door = subprocess.Popen(
                ["tolvn", "SFDOORS.DAT"], cwd=home, stdin=door_end, stdout=door_end, stderr=err,
                env=dict(env, TOLVN_CONSOLE="none"))
        door_end.close()
        self.data = b""

    def pump(self, seconds):
        if select.select([self.line], [], [], seconds)[0]:
            chunk = self.line.recv(65536)
            if not chunk:
                return False
            self.data += chunk
        return True

    # The position after `text` (a string or a pattern) found from `at` on.
    def wait_for(self, text, at):
        pattern = text if isinstance(text, re.Pattern) else re.compile(re.escape(text.encode()))
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            found = pattern.search(self.data, at)
            if found:
                return found.end()
            if not self.pump(0.5):
                break
        raise Failed(f"the door never sent {pattern.pattern!r}")

    # The echo is looked for only in what came after the key was sent.
    def press(self, key, echo, at):
        sent = len(self.data)
        self.line.sendall(key.encode())
        return self.wait_for(echo, max(at, sent))

    def wait_exit(self):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.door.poll() is not None:
                return self.door.returncode
            self.pump(0.2)
        self.door.kill()
        raise Failed("the door did not end")

    def context(self):
        with open(self.stderr, "rb") as err:
            return f"last bytes: {self.data[-600:]!r}\nstderr: {err.read()!r}"


def run_call():
    call = Call()
    try:
        any_key = "Press any key to continue..."
        at = call.wait_for(any_key, 0)
        at = call.press(" ", any_key, at)  # the pause in the welcome file
        at = call.press(" ", "Checking for waiting files...", at)
        at = call.wait_for(any_key, at)
        at = call.press(" ", "Enter disc number [1..3] or <Q>uit: ", at)
        at = call.press("1", "1", at)
        at = call.press("\r", MENU, at)
        at = call.press("1", "1", at)
        at = call.press("\r", "Press enter to continue, <Q>uit, Tag <LETTERS>: ", at)
        at = call.press("A", "A", at)
        at = call.press("\r", "You have requested", at)
        at = call.wait_for(MENU, at)
        at = call.press("Q", "Q", at)
        at = call.press("\r", any_key, at)  # the goodbye file
        call.press(" ", "Now returning to", at)
        code = call.wait_exit()
        if code != 0:
            raise Failed(f"the door ended with exit code {code}")
    except Failed as failure:
        print(f"install check: tolvn: {failure}\n{call.context()}", file=sys.stderr)
        return False
    return True


def run_drevik():
    screen = os.path.join(scratch, "drevik.screen")
    with open(os.devnull, "rb") as null, open(os.path.join(scratch, "drevik.stderr"), "wb") as err:
        drevik = subprocess.Popen(
            ["drevik"], cwd=home, stdin=null, stdout=null, stderr=err,
            env=dict(env, TOLVN_CONSOLE="none", TOLVN_SCREEN=screen, TOLVN_KEYS=os.path.join(scratch, "keys")))
    end = time.monotonic() + DEADLINE
    shown = ""
    while time.monotonic() < end and drevik.poll() is None:
        if os.path.exists(screen):
            with open(screen, encoding="utf-8", errors="replace") as f:
                shown = f.read()
            if "Enter your selection:" in shown:
                break
        time.sleep(0.1)
    else:
        drevik.kill()
        print(f"install check: drevik never showed its menu:\n{shown}", file=sys.stderr)
        return False
    # A writer finds no reader (ENXIO) until drevik has opened its key FIFO.
    keys = None
    while keys is None and time.monotonic() < end and drevik.poll() is None:
        try:
            keys = os.open(os.path.join(scratch, "keys"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            time.sleep(0.1)
    if keys is None:
        drevik.kill()
        print("install check: drevik never read its key FIFO", file=sys.stderr)
        return False
    os.write(keys, b"text:Q\n")
    os.close(keys)
    try:
        code = drevik.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        drevik.kill()
        print("install check: drevik did not quit on Q", file=sys.stderr)
        return False
    if code != 0:
        print(f"install check: drevik ended with exit code {code}", file=sys.stderr)
        return False
    return True


ok = run_call()
ok = run_drevik() and ok
sys.exit(0 if ok else 1)
EOF

# What the call left: one request (53 bytes) for the tagged file, by JOHN
# SMITH, and today's caller record of JOHN SMITH (41 bytes).
[ "$(stat -c %s "$home/REQUESTS.DAT" 2>/dev/null)" = 53 ] || fail "REQUESTS.DAT does not hold one request"
grep -aqF "$tagged" "$home/REQUESTS.DAT" 2>/dev/null || fail "REQUESTS.DAT does not request $tagged"
grep -aqF "JOHN SMITH" "$home/REQUESTS.DAT" 2>/dev/null || fail "REQUESTS.DAT does not name JOHN SMITH"
[ "$(stat -c %s "$home/CALLERS.DAT" 2>/dev/null)" = 41 ] || fail "CALLERS.DAT does not hold one caller"
grep -aqF "JOHN SMITH" "$home/CALLERS.DAT" 2>/dev/null || fail "CALLERS.DAT does not name JOHN SMITH"

# comma: its usage (exit code 1), then a listing line marked at column 18.
mkdir "$scratch/listing"
status=0
usage=$(cd "$scratch/listing" && "$prefix/bin/comma") || status=$?
[ $status -eq 1 ] && [[ $usage == *"Command line:"* ]] || fail "comma without a file name: exit $status, $usage"
printf 'ONE.ZIP      1024 01-02-93 A file\r\n' >"$scratch/listing/AREA.LST"
(cd "$scratch/listing" && "$prefix/bin/comma" area.lst >/dev/null) || fail "comma area.lst failed"
[ "$(head -c 18 "$scratch/listing/AREA.LST" | tail -c 1)" = , ] || fail "comma did not mark AREA.LST"

# dsz: a command it does not understand, exit code 2.
status=0
"$prefix/bin/dsz" </dev/null >/dev/null 2>"$scratch/dsz.stderr" || status=$?
[ $status -eq 2 ] || fail "dsz without a command: exit $status, $(cat "$scratch/dsz.stderr")"

if [ $failures -ne 0 ]; then
  echo "install check: $failures failure(s)" >&2
  exit 1
fi
echo "install check: $(basename "$deb") installs and runs"
