#!/usr/bin/env bash
# The host program end to end: HOST MODULE NO_START_MODULE [wine]
# Runs it with the real module and waits (bounded) until Start has returned; then stops it.
# (What the module's threads do is seen through its trace provider, tests/trace.) Also: a module that cannot be loaded, and one without Start.
set -u
host=$1 module=$2 nostart=$3 mode=${4:-native}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"

# 1. A module that cannot be loaded.
"${run[@]}" "$host" "$work/does-not-exist.dll" >"$work/missing.out.txt" 2>"$work/missing.err.txt"
rc=$?
[ "$rc" = 1 ] || fail "missing module: exit code $rc, expected 1"
grep -q "cannot load module" "$work/missing.err.txt" || fail "missing module: no clear message"

# 2. A module without Start.
"${run[@]}" "$host" "$nostart" >"$work/nostart.out.txt" 2>"$work/nostart.err.txt"
rc=$?
[ "$rc" = 1 ] || fail "module without Start: exit code $rc, expected 1"
grep -q "has no export named Start" "$work/nostart.err.txt" || fail "module without Start: no clear message"

# 3. The real module: Start returns 0 and the host lives on.
"${run[@]}" "$host" "$module" >"$work/run.out.txt" 2>"$work/run.err.txt" &
pid=$!
wait_for "$work/run.out.txt" 60 "Start returned 0; running until stopped" -F ||
  { kill -9 $pid 2>/dev/null; fail "host did not report Start returning 0 within 60 s"; }
kill -0 $pid 2>/dev/null || fail "host ended on its own"
kill -TERM $pid
for i in $(seq 1 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
if kill -0 $pid 2>/dev/null; then kill -9 $pid; fail "host did not stop within 10 s of SIGTERM"; fi
wait $pid
rc=$?
if [ "$mode" != wine ]; then
  [ "$rc" = 0 ] || fail "host exit code after SIGTERM: $rc, expected 0"
  grep -q "stopping (SIGTERM)" "$work/run.out.txt" || fail "host did not say it was stopping"
fi
echo "host: all checks passed"
