#!/usr/bin/env bash
# The download manager's launch with its statistics at zivedi-server: SERVER TEST [wine]
set -u
server=$1 test=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
server_e2e_begin "$mode" launch
"${run[@]}" "$test" >"$work/launch.test.txt" 2>&1 || fail "the launch tests failed"
grep -q "PASSED" "$work/launch.test.txt" || fail "the launch tests did not run"
grep -q "SKIPPED" "$work/launch.test.txt" && fail "launch tests were skipped"
tail -n 1 "$work/launch.test.txt"
echo "launch passed with statistics at zivedi-server on $server_address"
