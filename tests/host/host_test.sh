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

# 3. The real module: Start returns 0, the host lives on and reports what it holds.
"${run[@]}" "$host" --report-usage 1 "$module" >"$work/run.out.txt" 2>"$work/run.err.txt" &
pid=$!
wait_for "$work/run.out.txt" 60 "Start returned 0; running until stopped" -F ||
  { kill -9 $pid 2>/dev/null; fail "host did not report Start returning 0 within 60 s"; }
# Wine 8 reads 0 handles and no private bytes; posix has descriptors and resident bytes.
usage='^usage: handles=[1-9][0-9]* private_bytes=[1-9][0-9]* threads=[1-9][0-9]*[[:cntrl:]]?$'
[ "$mode" = wine ] && usage='^usage: handles=[0-9]+ private_bytes=[0-9]+ threads=[1-9][0-9]*[[:cntrl:]]?$'
wait_for "$work/run.out.txt" 30 "$usage" ||
  { kill -9 $pid 2>/dev/null; fail "no usage report like '$usage' within 30 s"; }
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
# 4. The version, and usage errors of the report's period.
"${run[@]}" "$host" --version >"$work/version.out.txt" 2>&1 || fail "--version failed"
grep -Eq '^zivedi-host [0-9]+\.[0-9]+\.[0-9]+\+[0-9a-z.]+[[:cntrl:]]?$' "$work/version.out.txt" ||
  fail "--version printed: $(cat "$work/version.out.txt")"
for bad in 0 86401 x 1s -1; do
  rc=0
  "${run[@]}" "$host" --report-usage "$bad" "$module" >/dev/null 2>"$work/bad.err.txt" || rc=$?
  [ "$rc" = 2 ] || fail "--report-usage '$bad': exit code $rc, expected 2"
done
echo "host: all checks passed"
