#!/usr/bin/env bash
# The packaged DLL under Wine over a long run: soak.sh ZIP FWPUCLNT SERVER [COUNT]
# COUNT notifications (10000) over 4 connections of zivedi-monitor.exe to the module in the
# package's zivedi-host.exe (the monitor sends each of its input lines once on every
# connection: COUNT / 4 lines); the download manager (zivedi-korvel.exe) logs each start and
# exits. None may be lost, and the host's handles and memory after the run stay within 64
# handles and 4 MB of their values after the first 500, its threads where they were then.
# Handles are counted in the system's handle table, memory is the Wine process's VmRSS (under
# Wine 8 the process's own counts read 0 and a constant); threads come from the host's
# --report-usage. Run inside ./run's Wine environment: ./run bench win32.
set -u
zip=$1 fwpuclnt=$2 server=$3 total=${4:-10000}
connections=4 batch=100 warmup=500
max_handle_growth=64 max_rss_growth_kb=4096
batch_timeout_s=120

work=$(mktemp -d)
pids=()
install_key='HKLM\SOFTWARE\Korvel Network\KorvelOem\korvel_backwnd'
browsers=$WINEPREFIX/drive_c/zivedi-soak-$$
cleanup() {
  for p in "${pids[@]}"; do { kill -9 "$p"; wait "$p"; } 2>/dev/null; done
  wine reg delete 'HKLM\SOFTWARE\Korvel Network' /f >/dev/null 2>&1
  rm -rf "$work" "$browsers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "soak: FAIL: $*" >&2
  for f in "$work"/*.txt; do echo "--- $f" >&2; grep -v "^usage: " "$f" | tail -8 >&2; done
  exit 1
}
unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
export WINEDLLOVERRIDES="fwpuclnt=n,b"

pkg=$work/package
mkdir -p "$pkg"
unzip -q "$zip" -d "$pkg" || fail "cannot unpack $zip"
i686-w64-mingw32-g++-posix -O2 -municode -static -o "$work/handle_count.exe" \
  "$(dirname "$0")/handle_count.cpp" || fail "cannot build handle_count.exe"

# The download manager and its settings, two browsers' files, the documents beside the host.
install=$work/korvel
mkdir -p "$install/BHO" "$browsers"
cp "$pkg/zivedi-korvel.exe" "$install/korvel.exe"
echo registered >"$install/Korvel.exe"
printf '[Monitor]\r\nConfigBrowsers=chrome||\r\nFilterSitesForUI=*.mail.example||\r\n' >"$install/BHO/config.ini"
for v in "Version=7.0.0.1" "LowPath=$(winepath -w "$install")" "Path=$(winepath -w "$install/Korvel.exe")"; do
  wine reg add "$install_key" /v "${v%%=*}" /d "${v#*=}" /f >/dev/null 2>&1 || fail "wine reg add ${v%%=*}"
done
echo chrome >"$browsers/chrome.exe"
host=$work/host docs=$work/docs
mkdir -p "$host" "$docs"
cp "$pkg/zivedi-host.exe" "$pkg/ZIVEDIDownload.dll" "$fwpuclnt" "$host/"
cat >"$docs/ZIVEDIConfig_7.0.0.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<ZIVEDIConfig>
  <filters>
    <mimelist><mime>application/zip</mime></mimelist>
    <extblacklist><ext>.exe</ext></extblacklist>
    <minsize>1024</minsize>
  </filters>
  <browsers><browser>chrome</browser></browsers>
  <fields><field>url</field><field>processname</field></fields>
</ZIVEDIConfig>
EOF
cat >"$docs/BrowserConfig_7.0.0.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<browserconfig><browsers>
  <browser><name>chrome</name><type>appPath</type><proName>chrome.exe</proName>
    <guid>{5A1B2C3D-AAAA-4BBB-8CCC-0123456789EF}</guid><filePath>zivedi-soak-$$\\chrome.exe</filePath></browser>
</browsers></browserconfig>
EOF

wait_line() {  # FILE SECONDS TEXT
  local i
  for i in $(seq 1 $(( $2 * 20 ))); do grep -qF -- "$3" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
# The configuration and statistics server (posix), on a loopback address of its own.
"$server" --address auto --root "$docs" >"$work/server.txt" 2>&1 &
pids+=($!)
wait_line "$work/server.txt" 30 "zivedi-server: ready on " || fail "zivedi-server did not start"
address=$(sed -n 's/^zivedi-server: ready on \([0-9.]*\) .*/\1/p' "$work/server.txt")
export ZIVEDI_CONFIG_HOST=$address ZIVEDI_STAT_HOST=$address

mkfifo "$work/monitor.in"
wine "$pkg/zivedi-monitor.exe" --connections "$connections" <"$work/monitor.in" \
  >"$work/monitor.txt" 2>&1 &
pids+=($!)
exec 8>"$work/monitor.in"
wine "$host/zivedi-host.exe" --report-usage 1 >"$work/host.txt" 2>&1 8>&- &
hpid=$!
pids+=("$hpid")
wait_line "$work/host.txt" 60 "Start returned 0" || fail "the host did not start the module"
wait_line "$work/monitor.txt" 60 "subscription: " || fail "the module did not subscribe"

log_lines() { grep -c . "$install/zivedi-korvel.log" 2>/dev/null || echo 0; }
sent=0 lines=0
send_until() {  # N: sends up to N notifications in batches, each waited for in the log
  local n i
  while [ "$sent" -lt "$1" ]; do
    n=$(( ($1 - sent < batch ? $1 - sent : batch) / connections ))
    [ "$n" -gt 0 ] || n=1
    for i in $(seq $((lines + 1)) $((lines + n))); do
      printf 'url: http://example.com/%d.zip\\r\\nprocessname: chrome.exe\\r\\n\n' "$i" >&8
    done
    lines=$((lines + n)); sent=$((lines * connections))
    for i in $(seq 1 $((batch_timeout_s * 20))); do
      [ "$(log_lines)" -ge "$sent" ] && break
      sleep 0.05
    done
    [ "$(log_lines)" -ge "$sent" ] ||
      fail "$(log_lines) starts logged of $sent notifications sent, after ${batch_timeout_s} s"
  done
}
# measure: "handles rss_kb threads" of the host now; threads from its next report.
measure() {
  local h rss reports t
  h=$(wine "$work/handle_count.exe" zivedi-host.exe | tr -d '\r' | sed -n 's/.*handles=//p')
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$hpid/status")
  reports=$(grep -c '^usage: ' "$work/host.txt")
  wait_line_count "$((reports + 1))" || fail "the host reported no usage within 10 s"
  t=$(grep '^usage: ' "$work/host.txt" | tail -1 | sed -n 's/.*threads=\([0-9]*\).*/\1/p')
  { [ -n "$h" ] && [ -n "$rss" ] && [ -n "$t" ]; } || fail "a measure was not read (handles '$h', rss '$rss', threads '$t')"
  echo "$h $rss $t"
}
wait_line_count() {
  local i
  for i in $(seq 1 200); do
    [ "$(grep -c '^usage: ' "$work/host.txt")" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

start=$(date +%s.%N)
send_until "$warmup"
read -r h0 rss0 t0 <<<"$(measure)"
send_until "$total"
end=$(date +%s.%N)
# The last launches' threads may still be ending: a few reports to settle, bounded.
for _ in 1 2 3 4 5; do
  read -r h1 rss1 t1 <<<"$(measure)"
  [ "$t1" = "$t0" ] && break
done
starts=$(log_lines)
[ "$starts" = "$sent" ] || fail "$starts starts logged for $sent notifications"
for i in 1 "$lines"; do
  [ "$(grep -cF "notify=url: http://example.com/$i.zip\\r" "$install/zivedi-korvel.log")" = "$connections" ] ||
    fail "line $i did not start the download manager once per connection"
done

rate=$(awk -v n="$total" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')
echo "soak: $sent notifications over $connections connections, $starts starts logged, $rate per second"
echo "soak: after $warmup: handles=$h0 rss=${rss0}kB threads=$t0; after $sent: handles=$h1 rss=${rss1}kB threads=$t1"
echo "soak: growth: handles $((h1 - h0)) (limit $max_handle_growth), rss $((rss1 - rss0)) kB (limit $max_rss_growth_kb), threads $((t1 - t0)) (limit 0)"
ok=1
[ $((h1 - h0)) -le "$max_handle_growth" ] || { echo "soak: FAIL: handles grew by $((h1 - h0))"; ok=0; }
[ $((rss1 - rss0)) -le "$max_rss_growth_kb" ] || { echo "soak: FAIL: memory grew by $((rss1 - rss0)) kB"; ok=0; }
[ "$t1" = "$t0" ] || { echo "soak: FAIL: threads $t1, were $t0"; ok=0; }
[ "$ok" = 1 ] && echo "soak: within its limits"
[ "$ok" = 1 ]
