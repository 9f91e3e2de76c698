#!/usr/bin/env bash
# The whole module end to end: MODE SERVER BIN [DIST]
# wine: the programs come from the package in DIST made of this build's version
# (dist/ZIVEDIDownload-VERSION-win32.zip, unpacked into a fresh folder), so that a packaging
# mistake fails here; without one the test is skipped, or fails when ZIVEDI_REQUIRE_PACKAGE=1.
# The host loads the real module from a folder of its own (the documents are kept beside it);
# zivedi-monitor serves the service pipe and takes notifications on its standard input;
# zivedi-server serves both documents and takes the statistics; zivedi-korvel is installed as
# the download manager. posix: the console user's shell is a stand-in running as nobody in a
# session of its own. Every wait is bounded.
set -u
mode=$1 server=$2 bin=$3 dist=${4:-}
. "$(dirname "$0")/../common/e2e.sh"
. "$(dirname "$0")/../common/server.sh"
. "$(dirname "$0")/../common/console_session.sh"
if [ ! -x "$server" ]; then
  echo "SKIP: no zivedi-server at $server (it comes from the native preset: ./run build native)"
  exit 77
fi
# Wine's WinINet would take a proxy from these.
unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
e2e_begin "$mode"
chmod 755 "$work"

session='ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}'
event_name='Global\EVENT_WATCH_BROWSER_CONFIG_CHANGE_{AC0EF750-BA52-438b-9310-BC938B5C762E}'
install_key='HKLM\SOFTWARE\Korvel Network\KorvelOem\korvel_backwnd'
if [ "$mode" = wine ]; then
  exe=.exe module=ZIVEDIDownload.dll drive_c=$WINEPREFIX/drive_c
  export WINEDLLOVERRIDES="fwpuclnt=n,b"
else
  exe="" module=libZIVEDIDownload.so drive_c=$ZIVEDI_ROOT/drive_c
fi
build_bin=$bin
if [ "$mode" = wine ] && [ -n "$dist" ]; then
  version=$(wine "$bin/zivedi-host.exe" --version | tr -d '\r') || fail "zivedi-host --version failed"
  zip=$dist/ZIVEDIDownload-${version#zivedi-host }-win32.zip
  if [ ! -f "$zip" ]; then
    [ "${ZIVEDI_REQUIRE_PACKAGE:-}" = 1 ] && fail "no package $zip (./run package makes it)"
    echo "SKIP: no package $zip of this build's version (./run package makes it)"
    exit 77
  fi
  bin=$work/package
  mkdir -p "$bin"
  unzip -q "$zip" -d "$bin" || fail "cannot unpack $zip"
  (cd "$bin" && sha256sum --quiet -c SHA256SUMS) || fail "the sums of $zip do not hold"
fi
monitor=$bin/zivedi-monitor$exe

# Registry and files outside $work (the Wine prefix's) go at the end.
cleanup_extra() {
  [ "$mode" = wine ] && wine reg delete 'HKLM\SOFTWARE\Korvel Network' /f >/dev/null 2>&1
  rm -rf "$drive_c/zivedi-e2e-$$"
}
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; cleanup_extra; rm -rf "$work"' EXIT

reg_add() {
  if [ "$mode" = wine ]; then
    wine reg add "$install_key" /v "$1" /d "$2" /f >/dev/null 2>&1 || fail "wine reg add $1"
  else
    "$bin/zivedi-reg" add "$install_key" /v "$1" /d "$2" /f >/dev/null || fail "zivedi-reg add $1"
  fi
}

# The download manager: korvel.exe (zivedi-korvel) beside the registered Korvel.exe, its
# settings file in BHO\config.ini, the version that names the documents. posix: installed as
# an installation is, root's and 0755; only its log is the console user's, for it to write.
install=$work/korvel
mkdir -p "$install/BHO"
chmod 755 "$install"
cp "$bin/zivedi-korvel$exe" "$install/korvel.exe"
chmod 755 "$install/korvel.exe"
echo registered >"$install/Korvel.exe"
if [ "$mode" != wine ]; then
  : >"$install/zivedi-korvel.log"
  chown 65534:65534 "$install/zivedi-korvel.log" || fail "the log cannot be given to nobody"
fi
settings() {
  printf '[Monitor]\r\nConfigBrowsers=%s\r\nFilterSitesForUI=*.mail.example||\r\n' "$1" \
    >"$install/BHO/config.ini"
}
settings 'chrome||'
reg_add Version 7.0.0.1
reg_add LowPath "$(native_path "$install")"
reg_add Path "$(native_path "$install/Korvel.exe")"

# Two browsers the locator finds on the system drive.
browsers=$drive_c/zivedi-e2e-$$
mkdir -p "$browsers"
echo chrome >"$browsers/chrome.exe"
echo firefox >"$browsers/firefox.exe"
mkdir -p "$work/docs" "$work/nodocs"
cat >"$work/docs/ZIVEDIConfig_7.0.0.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<ZIVEDIConfig>
  <filters>
    <mimelist><mime>application/zip</mime></mimelist>
    <extblacklist><ext>.exe</ext></extblacklist>
    <minsize>1024</minsize>
  </filters>
  <browsers><browser>chrome</browser><browser>firefox</browser></browsers>
  <fields><field>url</field><field>processname</field></fields>
  <suburlfilters><browser name="chrome"><filter>/download?</filter></browser></suburlfilters>
</ZIVEDIConfig>
EOF
cat >"$work/docs/BrowserConfig_7.0.0.xml" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<browserconfig><browsers>
  <browser><name>chrome</name><type>appPath</type><proName>chrome.exe</proName>
    <guid>{5A1B2C3D-AAAA-4BBB-8CCC-0123456789EF}</guid><filePath>zivedi-e2e-$$\\chrome.exe</filePath></browser>
  <browser><name>firefox</name><type>appPath</type><proName>firefox.exe</proName>
    <guid>{0F0E0D0C-0B0A-4909-8807-060504030201}</guid><filePath>zivedi-e2e-$$\\firefox.exe</filePath></browser>
</browsers></browserconfig>
EOF
chrome_id="\\device\\harddiskvolume1\\zivedi-e2e-$$\\chrome.exe"
firefox_id="\\device\\harddiskvolume1\\zivedi-e2e-$$\\firefox.exe"
# posix: the stand-in's device form of the path, lowered.
device_form() { local p=${1//\//\\}; printf '\\device\\harddiskvolume1%s' "${p,,}"; }
[ "$mode" = wine ] || { chrome_id=$(device_form "$browsers/chrome.exe"); firefox_id=$(device_form "$browsers/firefox.exe"); }

# posix: the console session's shell, as nobody, the leader of a session of its own.
if [ "$mode" != wine ]; then
  mkdir -p "$work/shell" "$ZIVEDI_ROOT/session"
  cp "$bin/zivedi-test-shell" "$work/shell/explorer.exe"
  chmod 755 "$work/shell" "$work/shell/explorer.exe"
  mkfifo "$work/shell.hold"
  setsid setpriv --reuid=65534 --regid=65534 --clear-groups "$work/shell/explorer.exe" \
    <"$work/shell.hold" &
  shell_pid=$!
  pids+=("$shell_pid")
  exec 9>"$work/shell.hold"
  console_session "$ZIVEDI_ROOT" "$shell_pid" 65534 || fail "the shell did not run as nobody"
fi

# The host with the module, from its own folder.
host_dir=$work/host
mkdir -p "$host_dir"
cp "$bin/zivedi-host$exe" "$bin/$module" "$host_dir/"
# The stand-in for the filtering platform is the tests', never the package's.
[ "$mode" = wine ] && cp "$build_bin/fwpuclnt.dll" "$host_dir/"
start_host() {
  "${run[@]}" "$host_dir/zivedi-host$exe" >"$work/$1.host.txt" 2>&1 8>&- 9>&- &
  hpid=$!
  pids+=("$hpid")
  wait_for "$work/$1.host.txt" 30 "Start returned 0" -F || fail "$1: the host did not start the module"
}
stop_host() {
  kill -0 "$hpid" 2>/dev/null || fail "the host ended by itself"
  kill -TERM "$hpid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$hpid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$hpid" 2>/dev/null
  wait "$hpid" 2>/dev/null
}

# The monitor on the service's own pipe, its standard input a fifo fed by notify().
start_module_monitor() {
  mon=$1
  rm -f "$work/$mon.in"
  mkfifo "$work/$mon.in"
  "${run[@]}" "$monitor" <"$work/$mon.in" >"$work/$mon.monitor.txt" 2>&1 &
  mpid=$!
  pids+=("$mpid")
  exec 8>"$work/$mon.in"
  wait_for "$work/$mon.monitor.txt" 60 "zivedi-monitor: ready, serving" -F ||
    fail "$mon: the monitor did not say it was ready"
}
notify() { printf '%s\n' "$1" >&8; }
stop_module_monitor() { exec 8>&-; stop_monitor; }
set_event() { "${run[@]}" "$bin/zivedi-event$exe" set "$event_name" || fail "zivedi-event set failed"; }

# starts N: the download manager's log has N starts (waits at most 30 s).
starts() {
  local i
  for i in $(seq 1 600); do
    [ "$(grep -c . "$install/zivedi-korvel.log" 2>/dev/null)" -ge "$1" ] 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the download manager did not start $1 times within 30 s"
}
# monitor_count NAME TEXT N: waits until the monitor printed TEXT in N lines, then checks it is
# not more.
monitor_count() {
  local i got=0
  for i in $(seq 1 600); do
    got=$(grep -cF -- "$2" "$work/$1.monitor.txt")
    [ "$got" -ge "$3" ] && break
    sleep 0.05
  done
  [ "$got" = "$3" ] || fail "$1: the monitor printed \"$2\" $got times, expected $3"
}

subscription="subscription: session: $session | mode: download | enable: true"
suburl="sub-URL filters: session: $session | suburlfilter: {5a1b2c3d-aaaa-4bbb-8ccc-0123456789ef}=/download?"

start_server docs "$work/docs"
docs_address=$server_address docs_pid=$spid
export ZIVEDI_CONFIG_HOST=$docs_address ZIVEDI_STAT_HOST=$docs_address

# 1. Start-up fetches both documents and subscribes; every notification launches the download
#    manager once, in order.
start_module_monitor usual
start_host usual
has usual monitor "connect notice: $session"
has usual monitor "$subscription | process: path=$chrome_id; key={5a1b2c3d-aaaa-4bbb-8ccc-0123456789ef} | filter: extblacklist=.exe; hostblacklist=*.mail.example; mime=application/zip; minsize=1024 | subscribe: url, processname"
has usual monitor "$suburl"
grep -q " GET /config/ZIVEDIConfig_7.0.0.xml 200" "$work/docs.server.txt" || fail "the filter document was not fetched"
grep -q " GET /config/BrowserConfig_7.0.0.xml 200" "$work/docs.server.txt" || fail "the browser document was not fetched"
for n in 1 2 3; do notify "url: http://example.com/$n.zip\r\nprocessname: chrome.exe\r\n"; done
starts 3
# Launched in order by the module's one thread (the callbacks come in order); the started
# programs then race to their log, so the log holds each once, in any order.
prev=0
for n in 1 2 3; do
  [ "$(grep -cF "notify=url: http://example.com/$n.zip\\r\\nprocessname: chrome.exe" "$install/zivedi-korvel.log")" = 1 ] ||
    fail "notification $n did not start the download manager exactly once: $(cat "$install/zivedi-korvel.log")"
  at=$(grep -nF "url: http://example.com/$n.zip" "$work/usual.host.txt" | head -1 | cut -d: -f1)
  [ -n "$at" ] && [ "$at" -gt "$prev" ] || fail "the callback of notification $n did not come after the one before"
  prev=$at
done
[ "$mode" = wine ] || grep -q $'\taccount=nobody\t' "$install/zivedi-korvel.log" || fail "not started as the console user"
has usual host "CallBackFunc "
wait_for "$work/docs.server.txt" 30 "id=914" || fail "the download statistics did not reach the server"
[ "$(grep -c ' id=3 ' "$work/docs.server.txt")" -ge 3 ] || wait_for "$work/docs.server.txt" 30 "value1=1" ||
  fail "the launch statistics did not reach the server"

# 2. The change watcher. A signal with nothing changed makes no update: the one after a change
#    of the browsers is the second subscription.
set_event
settings 'chrome||firefox||'
set_event
monitor_count usual "$subscription" 2
has usual monitor "$subscription | process: path=$chrome_id, $firefox_id; key={5a1b2c3d-aaaa-4bbb-8ccc-0123456789ef}, {0f0e0d0c-0b0a-4909-8807-060504030201} |"
monitor_count usual "$suburl" 2
# Several signals for one change: one update. A signal during an update: one more pass after it.
settings 'firefox||'
set_event; set_event; set_event
monitor_count usual "$subscription" 3
settings 'chrome||'
set_event
monitor_count usual "$subscription" 4
monitor_count usual "$suburl" 4
# The event set as fast as a process can set it, nothing changed: no update, and notifications
# still go through.
flood=500
[ "$mode" = wine ] && flood=100
for _ in $(seq 1 $flood); do set_event; done
notify "after the updates"
starts 4
monitor_count usual "$subscription" 4

# posix: another account that may set the event links its state file into a folder of its own
# and grows it; the next signal still updates, and so it does after the host's restart (4).
if [ "$mode" != wine ]; then
  state=$ZIVEDI_ROOT/events/Global/${event_name#Global\\}/state
  mkdir "$work/attacker"
  chown 65534:65534 "$work/attacker"
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
    'ln "$1" "$2/state" && head -c 1048576 /dev/zero >>"$1"' _ "$state" "$work/attacker" ||
    fail "the other account could not link and grow the event's state file"
  settings 'firefox||'
  set_event
  monitor_count usual "$subscription" 5
  [ "$(stat -c %s "$state")" = 1 ] || fail "the state file kept what the other account wrote"
  head -c 1048576 /dev/zero |
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cat >>"$1"' _ "$state" ||
    fail "the other account could not grow the state file again"
fi

# 3. The monitor restarted: the write that fails reconnects, and the next one names the channel
#    (no new connect notice); later notifications launch.
stop_module_monitor
start_module_monitor restarted
settings 'chrome||firefox||'
set_event
has restarted monitor "channel $session taken from the session line"
notify "after the restart"
starts 5
tail -1 "$install/zivedi-korvel.log" | grep -qF "notify=after the restart" || fail "the restart's notification did not launch"
stop_host
stop_module_monitor

# 4. A configuration server that accepts no connection, the documents beside the host from the
#    last run: each download gives up at its connect time-out (10 s), is reported, and the
#    module subscribes from the local copies.
stop_server
start_server never "$work/nodocs" --never-accept
never_address=$server_address
start_server stats "$work/nodocs"
export ZIVEDI_CONFIG_HOST=$never_address ZIVEDI_STAT_HOST=$server_address
start_module_monitor local
start_host local
wait_for "$work/local.monitor.txt" 45 "$subscription | process: path=$chrome_id, $firefox_id;" -F ||
  fail "local: not subscribed from the local copies within 45 s of two connect time-outs"
has local monitor "$suburl"
for id in 84 82; do
  wait_for "$work/stats.server.txt" 30 "id=$id .*value1=http://$never_address/config/" ||
    fail "local: the failed download was not reported as event $id"
done
if [ "$mode" != wine ]; then
  [ "$(stat -c %h:%s "$state")" = 2:1 ] ||
    fail "after the restart: state links:size $(stat -c %h:%s "$state"), not 2:1"
fi
notify "from the local copies"
starts 6
# Without the settings file both reads fail: a signal makes no update, so the next update is
# the one for the settings put back with another browser.
mv "$install/BHO/config.ini" "$install/BHO/config.ini.away"
set_event
settings 'firefox||'
set_event
monitor_count local "$subscription" 2
grep -F "$subscription" "$work/local.monitor.txt" | sed -n 2p | grep -qF "process: path=$firefox_id;" ||
  fail "local: the update after the missing settings file is not the one for firefox alone"
stop_host
stop_module_monitor

# 5. No configuration anywhere: Start returns 0, nothing is subscribed, the host lives on.
rm -f "$host_dir"/*.xml
export ZIVEDI_CONFIG_HOST=$server_address
start_module_monitor none
start_host none
wait_for "$work/stats.server.txt" 30 "GET /config/ZIVEDIConfig_7.0.0.xml 404" ||
  fail "none: the filter document was not asked for"
wait_for "$work/stats.server.txt" 30 "id=84 .*value1=http://$server_address/config/ZIVEDIConfig" ||
  fail "none: the failed download was not reported"
set_event
kill -0 "$hpid" 2>/dev/null || fail "none: the host ended"
hasnt none monitor "connect notice"
stop_host
stop_module_monitor

echo "module end to end ($mode): all checks passed"
