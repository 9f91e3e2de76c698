#!/usr/bin/env bash
# zivedi-config fetch against zivedi-server: SERVER TOOL [wine]
set -u
server=$1 tool=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
server_script_begin "$mode"
mkdir -p "$work/out"
printf '<browserconfig/>\n' >"$work/docs/BrowserConfig_7.9.34.xml"
start_server fetch "$work/docs"
url="http://$server_address/config/BrowserConfig_7.9.34.xml"
file=$(native_path "$work/out/new/BrowserConfig.xml")

"${run[@]}" "$tool" fetch "$url" "$file" >"$work/good.out.txt" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "a served document: exit code $rc, expected 0"
grep -q "^DownLoadFile: 1" "$work/good.out.txt" || fail "a served document: no result line"
grep -q " 4 \[.*DownLoadFile - [0-9]*\] Enter!" "$work/good.out.txt" || fail "no trace lines"
cmp -s "$work/docs/BrowserConfig_7.9.34.xml" "$work/out/new/BrowserConfig.xml" ||
  fail "the stored file differs from the served one"

"${run[@]}" "$tool" fetch "$url?status=HTTP/1.1%20404%20Not%20Found" "$file" >"$work/bad.out.txt" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "a refused response: exit code $rc, expected 1"
grep -q "^DownLoadFile: 0" "$work/bad.out.txt" || fail "a refused response: no result line"
grep -q " 2 \[.*\] strUniHeader not 2xx: HTTP/1.1 404 Not Found" "$work/bad.out.txt" ||
  fail "a refused response: the failure is not traced"
cmp -s "$work/docs/BrowserConfig_7.9.34.xml" "$work/out/new/BrowserConfig.xml" ||
  fail "a refused response changed the stored file"

"${run[@]}" "$tool" fetch "$url" >"$work/usage.out.txt" 2>&1
rc=$?
[ "$rc" = 2 ] || fail "fetch without a file: exit code $rc, expected 2"
stop_server
echo "zivedi-config fetch: as expected"
