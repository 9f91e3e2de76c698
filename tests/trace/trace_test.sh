#!/usr/bin/env bash
# zivedi-trace end to end, in a machine root of its own:
#   trace_test.sh tool TRACE WRITER          records of known bytes: live lines, --output,
#                                            --decode, --count, a name already taken
#   trace_test.sh module TRACE HOST MODULE   the module in the host: its Enter! lines at
#                                            level 4 (live and decoded), none at level 3
set -u
mode=$1
shift
work=$(mktemp -d)
export ZIVEDI_ROOT=$work/root
guid="{1687E9A7-6C57-4020-B418-0D913CAEE689}"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../common/e2e.sh"

# Waits up to $2 seconds for process $1 to end; its exit code is then in $ended_rc.
wait_end() {
  local i
  for i in $(seq 1 $(( $2 * 20 ))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$1" 2>/dev/null && return 1
  wait "$1"
  ended_rc=$?
  return 0
}

# Starts session NAME (zivedi-trace --name NAME, then the other options) and waits for its
# ready line; its pid is then in $trace_pid.
start_trace() {
  local name=$1
  shift
  "$trace" --name "$name" "$@" >"$work/$name.out.txt" 2>"$work/$name.err.txt" &
  trace_pid=$!
  pids+=("$trace_pid")
  wait_for "$work/$name.err.txt" 30 "^zivedi-trace: session $name enabled \\$guid at level " ||
    fail "zivedi-trace $name did not report its session within 30 s"
}

# Stops process $1 ($2 says which) with SIGTERM and wants exit code 0.
stop() {
  kill -TERM "$1"
  wait_end "$1" 10 || { kill -9 "$1"; fail "$2 did not stop within 10 s of SIGTERM"; }
  [ "$ended_rc" = 0 ] || fail "$2: exit code $ended_rc after SIGTERM, expected 0"
}

if [ "$mode" = tool ]; then
  trace=$1 writer=$2
  # The writer's three records: a fixed one (its line break shown as \n), a variable one,
  # and one of an unknown type (160 bytes, at offset 8 + 160 + 140 in the file).
  printf '%s\n' \
    '2026-12-22 18:30:01.123 4 [test - Writer - 1] Enter! é中\nnext line' \
    '2026-12-22 18:30:01.123 2 [test - Writer - 2] variable' \
    'zivedi-trace: a record of 160 bytes that does not decode: record type 99 is neither 20 (fixed) nor 21 (variable)' \
    >"$work/expected"

  # 1. Live lines, and the raw records in a file.
  start_trace tool --output "$work/tool.bin"
  tool_pid=$trace_pid
  "$trace" --name tool >"$work/taken.out.txt" 2>"$work/taken.err.txt"
  rc=$?
  [ "$rc" = 1 ] || fail "a second session named tool: exit code $rc, expected 1"
  grep -q "a session named tool is running already" "$work/taken.err.txt" ||
    fail "a second session named tool: no clear message"
  timeout 60 "$writer" >"$work/writer.out.txt" 2>"$work/writer.err.txt" ||
    fail "the writer failed"
  wait_for "$work/tool.out.txt" 30 "does not decode" ||
    fail "zivedi-trace did not show the writer's third record within 30 s"
  stop "$tool_pid" "zivedi-trace"
  diff "$work/expected" "$work/tool.out.txt" >"$work/diff.txt" || fail "live lines differ"
  grep -q "stopped (SIGTERM) after 3 records" "$work/tool.err.txt" ||
    fail "zivedi-trace did not say why it stopped"

  # 2. The file shows the same lines; the unknown record is malformed at its offset.
  "$trace" --decode "$work/tool.bin" >"$work/decode.out.txt" 2>"$work/decode.err.txt"
  rc=$?
  [ "$rc" = 1 ] || fail "--decode with a malformed record: exit code $rc, expected 1"
  head -n 2 "$work/expected" | diff - "$work/decode.out.txt" >"$work/diff.txt" ||
    fail "decoded lines differ"
  grep -qF "malformed record at offset 308: record type 99" "$work/decode.err.txt" ||
    fail "--decode did not report the malformed record with its offset"

  # 3. A file cut inside a record, and one that is no file of records.
  head -c 388 "$work/tool.bin" >"$work/cut.bin"
  "$trace" --decode "$work/cut.bin" >"$work/cut.out.txt" 2>"$work/cut.err.txt"
  rc=$?
  [ "$rc" = 1 ] || fail "--decode of a cut file: exit code $rc, expected 1"
  grep -qF "malformed record at offset 308: Size 160 with 80 bytes left" "$work/cut.err.txt" ||
    fail "--decode did not report where the cut file ends"
  printf 'junk' >"$work/junk.bin"
  "$trace" --decode "$work/junk.bin" >"$work/junk.out.txt" 2>"$work/junk.err.txt"
  rc=$?
  [ "$rc" = 1 ] || fail "--decode of junk: exit code $rc, expected 1"
  grep -q ": not a file of zivedi-trace records" "$work/junk.err.txt" ||
    fail "--decode of junk: no clear message"

  # 4. --count ends the session by itself.
  start_trace counted --count 2
  counted_pid=$trace_pid
  timeout 60 "$writer" >"$work/writer2.out.txt" 2>"$work/writer2.err.txt"
  wait_end "$counted_pid" 30 || fail "zivedi-trace --count 2 did not end within 30 s"
  [ "$ended_rc" = 0 ] || fail "zivedi-trace --count 2: exit code $ended_rc, expected 0"
  head -n 2 "$work/expected" | diff - "$work/counted.out.txt" >"$work/diff.txt" ||
    fail "--count 2 lines differ"
  echo "trace tool: all checks passed"
  exit 0
fi

[ "$mode" = module ] || { echo "usage: trace_test.sh tool|module ..."; exit 2; }
trace=$1 host=$2 module=$3
start_re='\[\.\\ZIVEDIDownload - Start - [0-9]+\] Enter!$'
thread_re='StartThreadFunc - [0-9]+\] Enter!$'
loop_re='MessageLoop - [0-9]+\] Enter!$'

# Starts the host with the module and waits for Start to return; its pid is then in $host_pid.
# $1 names the run.
start_host() {
  "$host" "$module" >"$work/$1-host.out.txt" 2>"$work/$1-host.err.txt" &
  host_pid=$!
  pids+=("$host_pid")
  wait_for "$work/$1-host.out.txt" 60 "Start returned 0; running until stopped" ||
    fail "$1: host did not report Start returning 0 within 60 s"
}

# 1. Level 4: the module's Enter! lines, live and again from the file.
start_trace four --level 4 --output "$work/four.bin"
four_pid=$trace_pid
start_host four
for re in "$start_re" "$thread_re" "$loop_re"; do
  wait_for "$work/four.out.txt" 30 "$re" || fail "level 4: no line matching $re within 30 s"
done
stop "$host_pid" "host at level 4"
stop "$four_pid" "zivedi-trace at level 4"
"$trace" --decode "$work/four.bin" >"$work/four-decode.out.txt" 2>"$work/four-decode.err.txt" ||
  fail "--decode of the module's records failed"
diff "$work/four.out.txt" "$work/four-decode.out.txt" >"$work/diff.txt" ||
  fail "decoded lines differ from the live ones"

# 2. Level 3: none of them. The module says it was enabled at 3; its main thread writes its
# Enter! line right after Start returns (see above), and zivedi-trace still shows what was
# written before it stopped.
start_trace three --level 3
three_pid=$trace_pid
start_host three
wait_for "$work/three-host.out.txt" 30 "Tracing enabled for Level 3" ||
  fail "level 3: the module did not report being enabled at level 3 within 30 s"
stop "$host_pid" "host at level 3"
stop "$three_pid" "zivedi-trace at level 3"
if grep -q "Enter!" "$work/three.out.txt"; then fail "level 3 shows Enter! lines"; fi
if grep -vqE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} [0-3] ' "$work/three.out.txt"; then
  fail "level 3 shows a line above level 3, or one that is not a record's"
fi
echo "trace module: all checks passed"
