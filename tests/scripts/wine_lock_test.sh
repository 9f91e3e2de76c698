#!/usr/bin/env bash
# The Wine prefix's lock: one run at a time, and a run that is killed leaves it free even though
# the Wine server it started lives on. wine_lock_test.sh LIB  (LIB: scripts/lib.sh)
set -u
lib=$1
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin native

# Stand-ins: the server stays behind like the real persistent one, with what it inherited.
mkdir -p "$work/bin" "$work/build"
cat >"$work/bin/wineserver" <<'STUB'
#!/bin/sh
case "$1" in
  -p) sleep 300 </dev/null >/dev/null 2>&1 &
      echo $! >>"$STUB_DIR/servers" ;;
  -k) [ -s "$STUB_DIR/servers" ] || exit 1
      kill $(cat "$STUB_DIR/servers") 2>/dev/null; : >"$STUB_DIR/servers" ;;
esac
exit 0
STUB
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineboot"
cp "$work/bin/wineboot" "$work/bin/wine"
chmod +x "$work/bin"/*
trap 'for p in "${pids[@]}" $(cat "$work/servers" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
mkfifo "$work/never"

# run_user NAME SCRIPT: a shell that sources the library as ./run does, in the background.
run_user() {
  PATH=$work/bin:$PATH STUB_DIR=$work ZIVEDI_BUILD_ROOT=$work/build ZIVEDI_KEEP_DISPLAY=1 \
    bash -c "set -euo pipefail; here=$work; . '$lib'; $2" >"$work/$1.txt" 2>&1 &
  pids+=($!)
}
lock_holders() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$work/build/win32/.wine.lock" ] || continue
    fd=${fd#/proc/}
    echo "${fd%%/*}: $(tr '\0' ' ' <"/proc/${fd%%/*}/cmdline")"
  done
}

# The builtin read waits without a child process that could hold the lock too.
run_user first 'start_wine; echo "first holds the prefix"; read -r _ <"'"$work"'/never"'
first=${pids[-1]}
wait_for "$work/first.txt" 30 "first holds the prefix" -F || fail "the first run did not start"
[ -s "$work/servers" ] || fail "the first run did not start its server"

run_user second 'start_wine; echo "second holds the prefix"; stop_wine'
wait_for "$work/second.txt" 30 "waiting for another run" -F ||
  fail "the second run did not wait for the first"
grep -q "second holds" "$work/second.txt" && fail "two runs held the prefix at once"

kill -9 "$first"
wait "$first" 2>/dev/null
wait_for "$work/second.txt" 30 "second holds the prefix" -F ||
  fail "the lock stayed held after its run was killed; held by: $(lock_holders)"
grep -q "ended the Wine server a killed run left behind" "$work/second.txt" ||
  fail "the server of the killed run was not ended"
# A display whose Xvfb ends at once (taken in the abstract socket namespace, which a private
# /tmp does not show) moves on to the next; with none left the run says so, never ending
# silently. Each stand-in Xvfb fails here.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/Xvfb"
chmod +x "$work/bin/Xvfb"
PATH=$work/bin:$PATH STUB_DIR=$work ZIVEDI_BUILD_ROOT=$work/build \
  timeout 60 bash -c "set -euo pipefail; here=$work; . '$lib'; start_wine" >"$work/display.start.txt" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "with no display to be had, start_wine ended with $rc, not 1"
has display start "error: no free X display for Xvfb (90 to 130 are all in use)"
echo "the Wine prefix's lock and the display: as expected"
