# Shared by the end-to-end scripts, which keep what their programs print in $work/*.txt.

# e2e_begin MODE: programs run as "${run[@]}" PROGRAM ..., natively or (MODE wine) under Wine.
# $work holds what they print and the machine root (ZIVEDI_ROOT); at the end it goes, and so
# does every program whose pid is in $pids.
e2e_begin() {
  run=()
  [ "$1" = wine ] && run=(wine)
  work=$(mktemp -d)
  export ZIVEDI_ROOT=$work/root
  pids=()
  trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
}

# Says what failed, shows every captured output and ends the script.
fail() { echo "FAIL: $*"; for f in "$work"/*.txt; do echo "--- $f"; cat "$f"; done; exit 1; }

# wait_for FILE SECONDS PATTERN [-F]: waits (bounded) until FILE has a line matching PATTERN,
# an extended regex, or with -F a fixed text. Returns 1 when the time is up.
wait_for() {
  local i how=${4:--E}
  for i in $(seq 1 $(( $2 * 20 ))); do
    grep -q "$how" -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# has NAME WHO TEXT: $work/NAME.WHO.txt has a line with TEXT. A program that still runs
# (the monitor) may not have printed it yet, so that file is waited for, bounded; a program that
# has exited is checked at once.
has() {
  if [ "$2" = monitor ]; then
    wait_for "$work/$1.$2.txt" 30 "$3" -F || fail "$1: the $2 did not print within 30 s: $3"
  else
    grep -qF -- "$3" "$work/$1.$2.txt" || fail "$1: the $2 did not print: $3"
  fi
}
hasnt() { grep -qF -- "$3" "$work/$1.$2.txt" && fail "$1: the $2 printed: $3"; return 0; }
# count NAME WHO TEXT N: TEXT stands in exactly N lines.
count() {
  local got
  got=$(grep -cF -- "$3" "$work/$1.$2.txt")
  [ "$got" = "$4" ] || fail "$1: the $2 printed \"$3\" $got times, expected $4"
}

# start_monitor NAME ARGS...: runs zivedi-monitor ($monitor) on a service pipe of its own,
# named in $pipe, with its output in $work/NAME.monitor.txt, and waits until it is ready.
start_monitor() {
  local name=$1
  shift
  pipe="zivedi-e2e-$$-$name"
  "${run[@]}" "$monitor" --pipe "$pipe" "$@" >"$work/$name.monitor.txt" 2>&1 &
  mpid=$!
  pids+=("$mpid")
  wait_for "$work/$name.monitor.txt" 60 "zivedi-monitor: ready, serving" -F ||
    fail "$name: the monitor did not say it was ready"
}
# stop_monitor: SIGTERM, and the monitor must be gone within 10 s.
stop_monitor() {
  kill -TERM "$mpid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$mpid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$mpid" 2>/dev/null && fail "the monitor did not stop within 10 s of SIGTERM"
  wait "$mpid"
}
