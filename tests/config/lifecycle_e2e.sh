#!/usr/bin/env bash
# Both configuration documents against zivedi-server: SERVER TEST [wine]
# The test program runs as a copy in a folder of its own (the documents are kept beside it),
# from an empty working folder; afterwards both folders must hold what they held before.
set -u
server=$1 test=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
server_script_begin "$mode"
mkdir -p "$work/bin" "$work/cwd"
cp "$test" "$work/bin/" || fail "cannot copy $test"
program=$work/bin/$(basename "$test")

# An answer that is no HTTP at all, for --raw.
printf 'SSH-2.0-not-http\r\n\r\n' >"$work/docs/raw.txt"
# One server per misbehaviour, each on an address of its own, all serving the same folder.
misbehaving=""
i=0
for fault in "status HTTP/1.1 404 Not Found" "status HTTP/1.1 500 Internal Server Error" \
    "status HTTP/1.0 301 Moved" "status garbage" no-length chunked "short 10" \
    "length 9000000" "length 0" "duplicate-length 3" "pad 4000" close reset "raw raw.txt" \
    "stall 10500"; do
  key=${fault%% *}
  i=$((i + 1))
  if [ "$key" = "$fault" ]; then
    start_server "bad$i" "$work/docs" "--$key"
  else
    start_server "bad$i" "$work/docs" "--$key" "${fault#* }"
  fi
  misbehaving+="$i-$key=$server_address;"
done
# Servers too slow to wait for: one byte every 200 ms, no answer for ten minutes, no
# connection accepted.
slow=""
for fault in "trickle --split 1 --split-delay 200" "stall --stall 600000" "never-accept --never-accept"; do
  read -r name args <<<"$fault"
  # shellcheck disable=SC2086
  start_server "$name" "$work/docs" $args
  slow+="$name=$server_address;"
done
export ZIVEDI_TEST_SLOW=$slow
# An address where nothing listens: a server's, after it stopped.
start_server down "$work/docs"
export ZIVEDI_TEST_DOWN_HOST=$server_address
stop_server
start_server main "$work/docs"
export ZIVEDI_CONFIG_HOST=$server_address ZIVEDI_STAT_HOST=$server_address
export ZIVEDI_TEST_MISBEHAVING=$misbehaving
ZIVEDI_TEST_SERVER_ROOT=$(native_path "$work/docs")
ZIVEDI_TEST_SERVER_LOG=$(native_path "$work/main.server.txt")
export ZIVEDI_TEST_SERVER_ROOT ZIVEDI_TEST_SERVER_LOG

(cd "$work/cwd" && "${run[@]}" "$program") >"$work/lifecycle.test.txt" 2>&1 ||
  fail "the configuration life-cycle tests failed"
grep -q "PASSED" "$work/lifecycle.test.txt" || fail "the tests did not run"
grep -q "SKIPPED" "$work/lifecycle.test.txt" && fail "tests were skipped"
[ -z "$(ls -A "$work/cwd")" ] || fail "files were left in the working folder: $(ls -A "$work/cwd")"
[ "$(ls -A "$work/bin")" = "$(basename "$test")" ] ||
  fail "files were left beside the program: $(ls -A "$work/bin")"
[ "$(ls -A "$work/docs")" = raw.txt ] || fail "the served folder changed: $(ls -A "$work/docs")"
echo "configuration life-cycle tests passed against zivedi-server on $server_address"
