#!/usr/bin/env bash
# ./run demo as a person meets it: a mistyped command line starts nothing; two demos on one
# machine root, where the second refuses and the first keeps serving; what the demo says after
# each notification and at the end. demo_test.sh RUN BIN  (RUN: ./run; BIN: the posix build's)
set -u
runner=$1 bin=$2
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin native
chmod 755 "$work"

# Mistakes: usage on stderr, exit code 2, no build tree or machine root made.
mistake() {  # mistake PATTERN ARGS...
  local want=$1 rc
  shift
  ZIVEDI_BUILD_ROOT=$work/build ZIVEDI_ROOT=$work/never timeout 30 bash "$runner" demo "$@" \
    </dev/null >"$work/mistake.out" 2>"$work/mistake.err"
  rc=$?
  [ "$rc" = 2 ] || fail "./run demo $*: exit code $rc, not 2: $(cat "$work/mistake.err")"
  [ -s "$work/mistake.out" ] && fail "./run demo $*: wrote to stdout: $(cat "$work/mistake.out")"
  head -n 1 "$work/mistake.err" | grep -qE -- "^run demo: $want" ||
    fail "./run demo $*: not /$want/: $(cat "$work/mistake.err")"
  grep -qx "Try './run demo --help'." "$work/mistake.err" || fail "./run demo $*: no hint at --help"
  [ -e "$work/build" ] || [ -e "$work/never" ] && fail "./run demo $*: something was started"
  return 0
}
mistake 'unknown option --notfy$' --notfy X
mistake '--notify needs a value$' --notify
mistake 'posix or win32, not posx$' posx
mistake 'unexpected argument stray$' --once stray
mistake 'the build comes first' --once win32
mistake '--notify: \\q is no escape' --notify 'url: a\qb'
mistake '--trace-level 9x: a level from 0 to 255' --trace-level 9x
ZIVEDI_TRACE_LEVEL=300 mistake 'ZIVEDI_TRACE_LEVEL=300: a level from 0 to 255'
rm -f "$work"/mistake.*

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the demo's server binds port 80, which needs root"
  exit 77
fi

# gone PID SECONDS: the process ended within SECONDS.
gone() {
  local i
  for i in $(seq 1 $(( $2 * 20 ))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

# A demo that fails the test is stopped as Ctrl-C would stop it, and whatever of it is left
# (its programs run from $work/root) goes too.
demo_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do gone "$p" 10 || kill -9 "$p" 2>/dev/null; done
  for p in $(pgrep -f "$work/root/" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap demo_cleanup EXIT

# demo NAME ARGS...: ./run demo on the machine root $work/root with the tested build, reading
# typed lines from $work/NAME.in; its screen in $work/NAME.txt, its pid in $demo.
demo() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  exec {typed}<>"$work/$name.in"
  ZIVEDI_BUILD_ROOT=$work/build ZIVEDI_ROOT=$work/root DEMO_NATIVE_BIN=$bin \
    bash -c 'set -euo pipefail; here=$1; shift; . "$here/scripts/lib.sh"; demo_build() { :; }
             demo_parse "$@"; run_demo' demo "$(dirname "$runner")" "$@" \
    <"$work/$name.in" >"$work/$name.txt" 2>&1 &
  demo=$!
  pids+=("$demo")
}
said() { grep -qF -- "$2" "$work/$1.txt" || fail "the $1 demo did not say: $2"; }
type_line() { printf '%s\n' "$1" >&"$typed"; }

a='url: http://example.com/a.zip\r\nfilename: a.zip\r\nprocessname: chrome.exe\r\n'
demo first --notify "$a"
first=$demo first_in=$typed
wait_for "$work/first.txt" 60 '== notification 1: download manager started as nobody \(pid [0-9]+, session [0-9]+\), statistics 3 and 914 sent' ||
  fail "the first demo did not report its launch"
# Each process's lines whole and named; the quiet default level.
for source in host monitor server korvel trace; do
  grep -q "^$source: " "$work/first.txt" || fail "no line from $source:"
done
said first "korvel: path=$work/root/Program/Korvel/korvel.exe"
grep -qE '^trace: .* [34] \[' "$work/first.txt" && fail "trace records above level 2 at the default level"
files_before=$(stat -c '%i %Y' "$work/root/host/"*)

# The second refuses at once, naming the first, and touches nothing.
demo second
second=$demo
gone "$second" 30 || fail "the second demo did not stop within 30 s"
wait "$second"
rc=$?
[ "$rc" = 1 ] || fail "the second demo ended with $rc, not 1"
said second "error: the demo with pid $first runs on $work/root already; another one beside it: ZIVEDI_ROOT=$work/root-2 ./run demo"
[ "$(wc -l <"$work/second.txt")" = 1 ] || fail "the second demo said more than one line"
[ "$(stat -c '%i %Y' "$work/root/host/"*)" = "$files_before" ] || fail "the second demo changed the first's files"

# The first keeps serving: a typed notification launches; one without korvel.exe is said to fail.
typed=$first_in
type_line 'url: http://example.com/b.zip\r\nprocessname: chrome.exe\r\n'
wait_for "$work/first.txt" 30 '== notification 2: download manager started as nobody' -E ||
  fail "the first demo stopped serving after the second refused"
mv "$work/root/Program/Korvel/korvel.exe" "$work/korvel.exe"
type_line 'url: http://example.com/c.zip\r\nprocessname: chrome.exe\r\n'
wait_for "$work/first.txt" 30 "== notification 3: the download manager was not started: no korvel.exe beside the download manager's path (reason 2), statistics 3 and 914 sent" -F ||
  fail "the failed launch was not reported"
mv "$work/korvel.exe" "$work/root/Program/Korvel/korvel.exe"

# The settings dialog's step as the demo prints it: the subscription lacks the unknown browser.
step=$(sed -n 's/^==   \(sed -i .*zivedi-event set .*\)$/\1/p' "$work/first.txt")
[ -n "$step" ] || fail "the demo printed no settings step"
out=$(bash -c "$step" 2>&1) || fail "the printed settings step failed: $out"
grep -q '^zivedi-event: set Global\\EVENT_WATCH_BROWSER_CONFIG_CHANGE_' <<<"$out" ||
  fail "zivedi-event did not say what it set: $out"
wait_for "$work/first.txt" 30 "== browser edge is not in the browser document: the subscription leaves it out" -F ||
  fail "the unknown browser of the settings was not named"

kill -TERM "$first"
gone "$first" 30 || fail "the first demo did not stop within 30 s of SIGTERM"
said first "== stopped after notifications: 3, launches: 2, failures: 1; logs in $work/root/logs"
left=$(pgrep -af "$work/root" || true)
[ -z "$left" ] || fail "processes of the demo were left: $left"

# --once: the demo ends by itself after the launch, and the root is free again.
demo once --notify "$a" --once
gone "$demo" 60 || fail "the demo with --once did not end within 60 s"
wait "$demo"
rc=$?
[ "$rc" = 0 ] || fail "the demo with --once ended with $rc"
said once "== notification 1: download manager started as nobody"
echo "the demo: as expected"
