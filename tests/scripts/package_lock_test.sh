#!/usr/bin/env bash
# A second ./run package while one runs fails at once with one line, and writes nothing.
# package_lock_test.sh LIB  (LIB: scripts/lib.sh)
set -u
lib=$1
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin native
mkdir -p "$work/build"
exec 7>"$work/build/.package.lock"
flock -n 7 || fail "the test could not take the lock"
rc=0
ZIVEDI_BUILD_ROOT=$work/build timeout 20 \
  bash -c "set -euo pipefail; here=$work; . '$lib'; run_package" 7>&- >"$work/second.out" 2>"$work/second.err" ||
  rc=$?
[ "$rc" = 1 ] || fail "the second run ended with $rc, expected 1 (124: it waited)"
[ "$(wc -l <"$work/second.err")" = 1 ] || fail "not one line: $(cat "$work/second.err")"
grep -qF "another ./run package is running" "$work/second.err" || fail "the line does not say why"
[ ! -e "$work/dist" ] || fail "the second run wrote into dist/"
echo "package lock: the second run was refused"
