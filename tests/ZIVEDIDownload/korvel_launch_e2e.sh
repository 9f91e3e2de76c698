#!/usr/bin/env bash
# The download manager's launch with its statistics at zivedi-server: SERVER TEST [wine]
set -u
server=$1 test=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
if [ ! -x "$server" ]; then
  echo "SKIP: no zivedi-server at $server (it comes from the native preset: ./run build native)"
  exit 77
fi
# Wine's WinINet would take a proxy from these.
unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
e2e_begin "$mode"
mkdir -p "$work/docs"
start_server launch "$work/docs"
export ZIVEDI_STAT_HOST=$server_address
ZIVEDI_TEST_SERVER_LOG=$(native_path "$work/launch.server.txt")
export ZIVEDI_TEST_SERVER_LOG
"${run[@]}" "$test" >"$work/launch.test.txt" 2>&1 || fail "the launch tests failed"
grep -q "PASSED" "$work/launch.test.txt" || fail "the launch tests did not run"
grep -q "SKIPPED" "$work/launch.test.txt" && fail "launch tests were skipped"
tail -3 "$work/launch.test.txt"
echo "launch passed with statistics at zivedi-server on $server_address"
