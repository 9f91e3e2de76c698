#!/usr/bin/env bash
# The file download against zivedi-server: SERVER TEST [wine]
# Starts the server on a free loopback address and runs the download tests against it.
set -u
server=$1 test=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
server_script_begin "$mode"
start_server never "$work/docs" --never-accept
export ZIVEDI_TEST_NEVER_ACCEPT=$server_address
start_server download "$work/docs"
export ZIVEDI_TEST_SERVER=$server_address
ZIVEDI_TEST_SERVER_ROOT=$(native_path "$work/docs")
export ZIVEDI_TEST_SERVER_ROOT
"${run[@]}" "$test" >"$work/download.test.txt" 2>&1 || fail "the download tests failed"
grep -q "PASSED" "$work/download.test.txt" || fail "the download tests did not run"
# A URL of a host and "/" asks for the bare root path.
grep -qE "^[0-9:.]+ 80 GET / 404 " "$work/download.server.txt" ||
  fail "no request line with the root path reached the server"
stop_server
echo "download tests passed against zivedi-server on $server_address"
