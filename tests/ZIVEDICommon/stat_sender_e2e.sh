#!/usr/bin/env bash
# Statistics against zivedi-server, and a process exit with a stalled one:
# SERVER TEST EXIT-CHILD [wine]
set -u
server=$1 test=$2 child=$3 mode=${4:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
server_e2e_begin "$mode" stat
# Bounded, so that a hang shows which test it was in (they take seconds).
timeout 180 "${run[@]}" "$test" >"$work/stat.test.txt" 2>&1
rc=$?
[ "$rc" = 124 ] && fail "the statistics tests did not end within 180 s"
[ "$rc" = 0 ] || fail "the statistics tests failed"
grep -q "PASSED" "$work/stat.test.txt" || fail "the statistics tests did not run"
grep -q "SKIPPED" "$work/stat.test.txt" && fail "statistics tests were skipped"
stop_server

# The exit: the sender's destructor waits 3000 ms for the stalled worker, not longer, and the
# worker, let go afterwards, ends without a fault.
timeout 60 "${run[@]}" "$child" >"$work/exit.child.txt" 2>&1
rc=$?
[ "$rc" = 124 ] && fail "the process with a stalled statistics server did not end within 60 s"
[ "$rc" = 0 ] || fail "the process with a stalled statistics server ended with $rc"
# Under Wine the lines end in CR LF.
said=$(tr -d '\r' <"$work/exit.child.txt")
ms=$(sed -n 's/^sender gone after \([0-9]*\) ms$/\1/p' <<<"$said")
[ -n "$ms" ] || fail "the exit child did not say when the sender was gone"
[ "$ms" -ge 2900 ] || fail "the sender was gone after $ms ms: the server did not stall it"
[ "$ms" -le 4000 ] || fail "the sender took $ms ms at exit, more than its 3000 ms"
grep -qx "worker ended" <<<"$said" || fail "the worker did not end after the stall"
echo "statistics passed against zivedi-server on $server_address; exit took $ms ms"
