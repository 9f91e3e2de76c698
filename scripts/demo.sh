# ./run demo: the whole module on one machine. Sourced by lib.sh, not executed.

# shellcheck source=tests/common/console_session.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/common/console_session.sh"

# The demo's machine: the download manager (zivedi-korvel as korvel.exe beside the registered
# Korvel.exe) with its installation key and settings file, two browsers on the system drive,
# the two documents the configuration server serves, and the host with the module in a folder
# of its own (the documents are kept beside it). Refreshed at every start.
demo_machine() {
  local mode=$1 root=$2 bin=$3 key='HKLM\SOFTWARE\Korvel Network\KorvelOem\korvel_backwnd'
  local dir=$root/Program/Korvel exe="" module=libZIVEDIDownload.so drive_c=$root/drive_c
  if [ "$mode" = win32 ]; then exe=.exe module=ZIVEDIDownload.dll drive_c=$WINEPREFIX/drive_c; fi
  DEMO_KORVEL_LOG=$dir/zivedi-korvel.log
  mkdir -p "$dir/BHO" "$root/docs" "$root/host" "$drive_c/ZivediDemo"
  # Installed as an installation is (root's, 0755: posix refuses to start a program others
  # could replace); only the log is the console user's, for the download manager to write.
  chmod 755 "$root/Program" "$dir"
  cp "$bin/zivedi-korvel$exe" "$dir/korvel.exe"
  chmod 755 "$dir/korvel.exe"
  touch "$DEMO_KORVEL_LOG"
  if [ "$mode" != win32 ] && [ "$(id -u)" = 0 ]; then chown 65534:65534 "$DEMO_KORVEL_LOG"; fi
  [ -e "$dir/Korvel.exe" ] || printf 'registered path of the download manager\n' >"$dir/Korvel.exe"
  printf '[Monitor]\r\nConfigBrowsers=chrome||firefox||\r\nFilterSitesForUI=*.mail.example||\r\n' \
    >"$dir/BHO/config.ini"
  local name value
  for name in Version LowPath Path; do
    case $name in
      Version) value=7.0.0.1 ;;
      LowPath) value=$dir ;;
      Path) value=$dir/Korvel.exe ;;
    esac
    if [ "$mode" = win32 ]; then
      [ "$name" = Version ] || value="Z:${value//\//\\}"
      unlocked wine reg add "$key" /v "$name" /d "$value" /f >/dev/null 2>&1
    else
      "$bin/zivedi-reg" add "$key" /v "$name" /d "$value" /f >/dev/null
    fi
  done
  echo chrome >"$drive_c/ZivediDemo/chrome.exe"
  echo firefox >"$drive_c/ZivediDemo/firefox.exe"
  cat >"$root/docs/ZIVEDIConfig_7.0.0.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<ZIVEDIConfig>
  <filters>
    <mimelist><mime>application/zip</mime><mime>application/x-msdownload</mime></mimelist>
    <extblacklist><ext>.js</ext><ext>.css</ext></extblacklist>
    <minsize>1024</minsize>
  </filters>
  <browsers><browser>chrome</browser><browser>firefox</browser></browsers>
  <fields><field>url</field><field>filename</field><field>processname</field></fields>
  <suburlfilters><browser name="chrome"><filter>/download?</filter></browser></suburlfilters>
</ZIVEDIConfig>
EOF
  cat >"$root/docs/BrowserConfig_7.0.0.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<browserconfig><browsers>
  <browser><name>chrome</name><type>appPath</type><proName>chrome.exe</proName>
    <guid>{5A1B2C3D-AAAA-4BBB-8CCC-0123456789EF}</guid><filePath>ZivediDemo\chrome.exe</filePath></browser>
  <browser><name>firefox</name><type>appPath</type><proName>firefox.exe</proName>
    <guid>{0F0E0D0C-0B0A-4909-8807-060504030201}</guid><filePath>ZivediDemo\firefox.exe</filePath></browser>
</browsers></browserconfig>
EOF
  cp "$bin/zivedi-host$exe" "$bin/$module" "$root/host/"
  rm -f "$root/host/"*.xml
  if [ "$mode" = win32 ]; then cp "$bin/fwpuclnt.dll" "$root/host/"; fi
  log "download manager: $dir (each start is a line of its zivedi-korvel.log)"
}

# posix: the console user's shell, a stand-in named explorer.exe leading a session of its own
# (as nobody when we are root); the console session is that session.
demo_shell() {
  local root=$1 bin=$2
  mkdir -p "$root/shell" "$root/session"
  cp "$bin/zivedi-test-shell" "$root/shell/explorer.exe"
  chmod 755 "$root/shell" "$root/shell/explorer.exe"
  [ -p "$root/shell/hold" ] || mkfifo "$root/shell/hold"
  if [ "$(id -u)" = 0 ]; then
    setsid setpriv --reuid=65534 --regid=65534 --clear-groups "$root/shell/explorer.exe" \
      <"$root/shell/hold" &
  else
    setsid "$root/shell/explorer.exe" <"$root/shell/hold" &
  fi
  DEMO_PIDS+=($!)
  exec {DEMO_SHELL_FD}>"$root/shell/hold"
  local shell=$! uid=65534
  [ "$(id -u)" = 0 ] || uid=$(id -u)
  console_session "$root" "$shell" "$uid" || die "the console user's shell did not start as uid $uid"
  log "console user's shell: explorer.exe, pid and session $shell"
}

# What the posix demo runs.
DEMO_TARGETS=(ZIVEDIDownload zivedi-host zivedi-reg zivedi-trace zivedi-monitor zivedi-server
  zivedi-korvel zivedi-event zivedi-test-shell)

# The processes below PID, children first.
demo_descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do echo "$c"; demo_descendants "$c"; done
}

demo_stop() {
  local p kids
  # Every process the demo started, down the tree: one started through a function (unlocked)
  # runs under a shell of its own, which alone would go. After Ctrl-C some are gone already,
  # and a failing kill or wait must not end the clean-up (set -e).
  kids=$(demo_descendants $$)
  # shellcheck disable=SC2086
  [ -z "$kids" ] || kill $kids 2>/dev/null || true
  for p in "${DEMO_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$1" = win32 ]; then
    # The prefix is the tests' too: they expect no download manager in it.
    unlocked wine reg delete 'HKLM\SOFTWARE\Korvel Network' /f >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX/drive_c/ZivediDemo"
    stop_wine
  fi
}

# run_demo PRESET [MONITOR-ARGS...]: the configuration and statistics server, the download
# manager, the console user's shell, the trace consumer (posix) and the host with the module in
# the background; zivedi-monitor, the service, in the foreground. Whatever starts while the Wine
# prefix's lock is held starts without it (unlocked, lib.sh).
run_demo() {
  local which
  which=$(preset_name "$1"); shift
  local root=${ZIVEDI_ROOT:-$BUILD_ROOT/demo-root} nbin=$BUILD_ROOT/native/bin bin exe="" run=()
  case "$which" in
    native)
      configure_preset native
      log "building what the demo runs"
      cmake --build --preset native -j "$(jobs_n)" --target "${DEMO_TARGETS[@]}"
      bin=$nbin
      ;;
    win32)
      build_preset win32
      configure_preset native
      cmake --build --preset native -j "$(jobs_n)" --target zivedi-server
      bin=$BUILD_ROOT/win32/bin exe=.exe run=(unlocked wine)
      export WINEDLLOVERRIDES="fwpuclnt=n,b"
      # Wine's WinINet would take a proxy from these.
      unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
      ;;
    *) die "demo: posix (or native) or win32, not $which" ;;
  esac
  mkdir -p "$root/logs"
  export ZIVEDI_ROOT=$root
  DEMO_PIDS=()
  trap "demo_stop $which" EXIT
  if [ "$which" = win32 ]; then start_wine; fi
  demo_machine "$which" "$root" "$bin"
  if [ "$which" = native ]; then demo_shell "$root" "$bin"; fi

  unlocked "$nbin/zivedi-server" --address auto --root "$root/docs" >"$root/logs/server.txt" 2>&1 &
  DEMO_PIDS+=($!)
  local i address=""
  for i in $(seq 1 100); do
    address=$(sed -n 's/^zivedi-server: ready on \([0-9.]*\) .*/\1/p' "$root/logs/server.txt")
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || die "zivedi-server did not start: $(cat "$root/logs/server.txt")"
  export ZIVEDI_CONFIG_HOST=$address ZIVEDI_STAT_HOST=$address
  unlocked tail -n +1 -F "$root/logs/server.txt" 2>/dev/null | unlocked sed -u '/^zivedi-server:/!s/^/zivedi-server: /' &
  DEMO_PIDS+=($!)
  # The download manager writes its log as the console user: tail waits for it to appear.
  unlocked tail -n 0 -F "$DEMO_KORVEL_LOG" 2>/dev/null | unlocked sed -u 's/^/zivedi-korvel: /' &
  DEMO_PIDS+=($!)
  if [ "$which" = native ]; then
    # The session may start after the host: a provider that registers later is enabled then.
    "$bin/zivedi-trace" --level "${ZIVEDI_TRACE_LEVEL:-4}" --name demo &
    DEMO_PIDS+=($!)
  fi
  log "machine root of the demo: ZIVEDI_ROOT=$root"
  log "the settings dialog's signal, from a second terminal:"
  local event_name='Global\EVENT_WATCH_BROWSER_CONFIG_CHANGE_{AC0EF750-BA52-438b-9310-BC938B5C762E}'
  if [ "$which" = win32 ]; then
    # The event lives in the demo's wineserver: the same prefix reaches it, on any display.
    log "  WINEPREFIX=$WINEPREFIX WINEDEBUG=-all wine $bin/zivedi-event.exe set '$event_name'"
  else
    log "  ZIVEDI_ROOT=$root $bin/zivedi-event set '$event_name'"
  fi
  "${run[@]}" "$root/host/zivedi-host$exe" &
  DEMO_PIDS+=($!)
  log "zivedi-monitor plays the service; type a notification (\\r\\n for CR LF), for example"
  log '  url: http://example.com/a.zip\r\nfilename: a.zip\r\nprocessname: chrome.exe\r\n'
  log "Ctrl-C stops everything"
  "${run[@]}" "$bin/zivedi-monitor$exe" "$@" || true
}
