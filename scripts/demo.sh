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
  DEMO_SETTINGS=$dir/BHO/config.ini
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
  log "its settings file: $DEMO_SETTINGS"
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
      <"$root/shell/hold" {DEMO_LOCK_FD}>&- &
  else
    setsid "$root/shell/explorer.exe" <"$root/shell/hold" {DEMO_LOCK_FD}>&- &
  fi
  DEMO_PIDS+=($!)
  exec {DEMO_SHELL_FD}>"$root/shell/hold"
  local shell=$! uid=65534
  [ "$(id -u)" = 0 ] || uid=$(id -u)
  console_session "$root" "$shell" "$uid" || die "the console user's shell did not start as uid $uid"
  log "console user's shell: explorer.exe, pid and session $shell"
}

# What the demo runs, and the tools the README's commands use beside it.
DEMO_TARGETS=(ZIVEDIDownload zivedi-host zivedi-reg zivedi-trace zivedi-monitor zivedi-server
  zivedi-korvel zivedi-event zivedi-test-shell zivedi-config zivedi-peerid)
DEMO_TARGETS_WIN32=(ZIVEDIDownload test_fwpuclnt zivedi-host zivedi-monitor zivedi-korvel zivedi-event
  zivedi-config zivedi-peerid)
# The browser configuration's copy beside the host, as the module names it.
DEMO_BROWSER_COPY='ZIVEDIDOWNLOAD-SSID-{DB09E578-4ECF-486e-90A5-505A33219F71}_7.0.0.xml'
DEMO_EVENT='Global\EVENT_WATCH_BROWSER_CONFIG_CHANGE_{AC0EF750-BA52-438b-9310-BC938B5C762E}'
# How long a notification's statistics and the download manager's log line may take.
DEMO_OUTCOME_MS=2000
# How long the clean-up waits for a process to go before it is killed outright.
DEMO_STOP_MS=3000

DEMO_USAGE="usage: ./run demo [posix|win32] [--notify TEXT]... [--once] [--trace-level N]
Runs the module on one machine root with everything it talks to; zivedi-monitor, playing the
monitor service, reads a notification from each line typed (\\r\\n stands for CR LF).
  posix, native      the posix build (the default)
  win32              the DLL under Wine
  --notify TEXT      send TEXT once the module has subscribed, then go on reading typed lines
  --once             stop after the launches of the --notify texts (or of the first line typed)
  --trace-level N    the module's trace records shown, posix (default 2: failures; 3 details,
                     4 also Enter!/Leave!); ZIVEDI_TRACE_LEVEL=N does the same
  --help             this text
The machine root is ZIVEDI_ROOT, by default build/demo-root/posix or build/demo-root/win32;
one demo runs on a root at a time.
Exit codes: 0 stopped (with --once: every launch started), 1 a failure, 2 usage error.
"

# A mistake: what it is, the usage line and where the rest is, as every tool says it.
demo_usage_error() {
  printf "run demo: %s\n%s\nTry './run demo --help'.\n" "$1" "${DEMO_USAGE%%$'\n'*}" >&2
  exit 2
}

# demo_parse ARGS...: the demo's command line, checked before anything is built or started.
# Sets DEMO_BUILD (native or win32), DEMO_NOTIFY (texts), DEMO_ONCE (0/1), DEMO_TRACE_LEVEL.
demo_parse() {
  DEMO_BUILD=native DEMO_NOTIFY=() DEMO_ONCE=0 DEMO_TRACE_LEVEL=${ZIVEDI_TRACE_LEVEL:-2}
  local level_from="ZIVEDI_TRACE_LEVEL=$DEMO_TRACE_LEVEL"
  case "${1:-}" in
    posix|native) shift ;;
    win32) DEMO_BUILD=win32; shift ;;
    -*|'') ;;
    *) demo_usage_error "posix or win32, not $1" ;;
  esac
  while [ $# -gt 0 ]; do
    case "$1" in
      --help|-h) printf '%s' "$DEMO_USAGE"; exit 0 ;;
      --notify)
        [ $# -ge 2 ] || demo_usage_error "--notify needs a value"
        # The monitor's escapes: a mistake here would only show once everything runs.
        [[ "$2" =~ \\([^rn\\]|$) ]] &&
          demo_usage_error "--notify: \\${BASH_REMATCH[1]:-at the end} is no escape (\\r, \\n, \\\\)"
        DEMO_NOTIFY+=("$2"); shift 2 ;;
      --once) DEMO_ONCE=1; shift ;;
      --trace-level)
        [ $# -ge 2 ] || demo_usage_error "--trace-level needs a value"
        DEMO_TRACE_LEVEL=$2 level_from="--trace-level $2"; shift 2 ;;
      posix|native|win32) demo_usage_error "the build comes first: ./run demo $1 ..." ;;
      -*) demo_usage_error "unknown option $1" ;;
      *) demo_usage_error "unexpected argument $1" ;;
    esac
  done
  if ! [[ "$DEMO_TRACE_LEVEL" =~ ^[0-9]{1,3}$ ]] || [ "$DEMO_TRACE_LEVEL" -gt 255 ]; then
    demo_usage_error "$level_from: a level from 0 to 255 expected"
  fi
}

# The start time of process PID (clock ticks after boot): with the pid, it names one process.
demo_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# demo_lock ROOT HOW: one demo per machine root. The lock is this shell's alone (children close
# it); the file names its holder by pid and start time.
demo_lock() {
  local root=$1 how=$2 lockf=$1/demo.lock holder pid start
  mkdir -p "$root"
  exec {DEMO_LOCK_FD}>>"$lockf"
  if ! flock -n "$DEMO_LOCK_FD"; then
    holder=$(cat "$lockf" 2>/dev/null || true)
    read -r pid start _ <<<"$holder" || true
    if [ -n "$pid" ] && [ "$(demo_start_time "$pid")" = "$start" ]; then
      die "the demo with pid $pid runs on $root already; another one beside it: ZIVEDI_ROOT=$root-2 $how"
    fi
    die "another demo holds $root; another one beside it: ZIVEDI_ROOT=$root-2 $how"
  fi
  printf '%s %s\n' "$$" "$(demo_start_time $$)" >"$lockf"
}

# demo_source NAME CMD...: CMD in the background, its standard output and error reaching the
# screen line by line as "NAME: LINE" (its own "zivedi-NAME: " left out). Under Wine, processes
# sharing a console interleave character by character; a pipe each keeps lines whole.
demo_source() {
  local name=$1
  shift
  # The prefixer outlives Ctrl-C: what stops says so.
  { unlocked "$@" 2>&1 {DEMO_OUT}>&- <"${DEMO_STDIN:-/dev/null}"; } | {
    trap '' INT
    unlocked sed -u -e 's/\r$//' -e "s/^zivedi-$name: //" -e "s/^/$name: /" >&"$DEMO_OUT" \
      {DEMO_OUT}>&-
  } &
  DEMO_PREFIXERS+=($!)
}

# Why a launch failed, by the reason its statistics request carries.
demo_reason() {
  case "$1" in
    1) echo "no download manager found (installation key, the user's key, ..\\Program\\Korvel.exe)" ;;
    2) echo "no korvel.exe beside the download manager's path" ;;
    3) echo "the console user's shell could not be opened" ;;
    4) echo "no shell (explorer.exe) in the console session" ;;
    5) echo "the shell's token could not be opened" ;;
    6) echo "the shell's token could not be duplicated" ;;
    7) echo "the process could not be created" ;;
    8) echo "the console user's environment could not be made" ;;
    *) echo "reason $1" ;;
  esac
}

# The browsers of a subscription that the browser document cannot locate: the subscription
# quietly lacks them. Asked of zivedi-config, which merges and locates as the module does.
demo_check_browsers() {
  local out line name why
  if [ "$DEMO_BUILD" = win32 ]; then
    out=$(unlocked wine "$DEMO_BIN/zivedi-config.exe" effective \
      "Z:${DEMO_ROOT//\//\\}\\host\\ZIVEDIConfig_7.0.0.xml" \
      "Z:${DEMO_ROOT//\//\\}\\host\\$DEMO_BROWSER_COPY" 2>&1 </dev/null | tr -d '\r') || true
  else
    out=$(ZIVEDI_ROOT=$DEMO_ROOT "$DEMO_BIN/zivedi-config" effective \
      "$DEMO_ROOT/host/ZIVEDIConfig_7.0.0.xml" "$DEMO_ROOT/host/$DEMO_BROWSER_COPY" 2>&1) || true
  fi
  while IFS= read -r line; do
    [[ "$line" =~ ^\ \ ([^\ ]+):\ not\ resolved:\ (.*)$ ]] || continue
    name=${BASH_REMATCH[1]} why=${BASH_REMATCH[2]}
    if [ "$why" = "record missing" ]; then
      echo "== browser $name is not in the browser document: the subscription leaves it out"
    else
      echo "== browser $name not located ($why): the subscription leaves it out"
    fi
  done <<<"$out"
}

# demo_narrate: shows every line of the screen (and keeps it in logs/screen.txt) and says after
# each notification what came of it. The counts stay in logs/counts for the summary. With
# --once it ends after the launches asked for: 0 when all started.
demo_narrate() {
  local line buf="" rc now n=0 launches=0 failures=0 pending=0 deadline=0
  local account pid session stat3 value1 value2 stat914 kv fields wanted=0
  trap '' INT  # Ctrl-C: the last lines are still to be shown
  # --once: the launches of the --notify texts, or of the first line typed.
  if [ "$DEMO_ONCE" = 1 ]; then
    wanted=${#DEMO_NOTIFY[@]}
    [ "$wanted" -gt 0 ] || wanted=1
  fi
  exec 3>>"$DEMO_ROOT/logs/screen.txt"
  say() { printf '%s\n' "$1"; printf '%s\n' "$1" >&3; }
  counts() { echo "$n $launches $failures" >"$DEMO_ROOT/logs/counts"; }
  outcome() {  # outcome OK|FAIL TEXT
    if [ "$1" = OK ]; then launches=$((launches + 1)); else failures=$((failures + 1)); fi
    say "== notification $n: $2"
    pending=0
    counts
    if [ "$wanted" -gt 0 ] && [ $((launches + failures)) -ge "$wanted" ]; then
      exit $((failures > 0))
    fi
  }
  settle() {  # what is known when everything came or the time is up
    local late=$1 stats=""
    [ -n "$stat3" ] && [ -n "$stat914" ] && stats="statistics 3 and 914 sent"
    if [ -n "$stat3" ] && [ "$value1" = 0 ]; then
      [ -n "$stat914" ] || [ "$late" = 1 ] || return 0
      outcome FAIL "the download manager was not started: $(demo_reason "$value2") (reason $value2)${stats:+, $stats}"
    elif [ -n "$stat3" ] && [ -n "$stat914" ] && [ -n "$account" ]; then
      outcome OK "download manager started as $account (pid $pid, session $session), $stats"
    elif [ "$late" = 1 ]; then
      if [ -z "$stat3" ]; then
        outcome FAIL "no launch statistics (id=3) within $((DEMO_OUTCOME_MS / 1000)) s: the module did not act on it (see the host: lines)"
      elif [ -z "$stat914" ]; then
        outcome FAIL "launched, but no download ping (id=914) within $((DEMO_OUTCOME_MS / 1000)) s"
      else
        outcome FAIL "launched ($stats), but the download manager wrote no line to its log within $((DEMO_OUTCOME_MS / 1000)) s"
      fi
    fi
  }
  counts
  while :; do
    if IFS= read -r -t 0.1 line; then
      line=$buf$line buf=""
    else
      rc=$?
      if [ "$rc" -le 128 ]; then
        [ -z "$buf$line" ] || say "$buf$line"
        break
      fi
      buf+=$line
      line=""
    fi
    if [ -n "$line" ]; then
      say "$line"
      case "$line" in
        "monitor: notify "*": sent "*" bytes"*)
          [ "$pending" = 0 ] || settle 1
          n=$((n + 1)) pending=1 deadline=$(( ${EPOCHREALTIME/./} / 1000 + DEMO_OUTCOME_MS ))
          account="" pid="" session="" stat3="" value1="" value2="" stat914=""
          counts ;;
        "korvel: path="*)
          IFS=$'\t' read -r -a fields <<<"${line#korvel: }"
          for kv in "${fields[@]}"; do
            case "$kv" in
              account=*) account=${kv#account=} ;; pid=*) pid=${kv#pid=} ;;
              session=*) session=${kv#session=} ;;
            esac
          done ;;
        "server: "*" 8099 GET "*" id=3 "*)
          stat3=1
          [[ "$line" =~ \ value1=([^ ]*)\ value2=([^ ]*) ]] &&
            value1=${BASH_REMATCH[1]} value2=${BASH_REMATCH[2]} ;;
        "server: "*" 8080 GET "*" id=914"*) stat914=1 ;;
        "monitor: ["*"] subscription: "*) demo_check_browsers ;;
      esac
      [ "$pending" = 0 ] || settle 0
    fi
    if [ "$pending" = 1 ]; then
      now=$(( ${EPOCHREALTIME/./} / 1000 ))
      [ "$now" -lt "$deadline" ] || settle 1
    fi
  done
  exit 0
}

# The processes below PID, children first.
demo_descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do echo "$c"; demo_descendants "$c"; done
}

# demo_wait_gone MS PID...: true once none of PID runs; false when MS milliseconds passed.
demo_wait_gone() {
  local ms=$1 p i
  shift
  for ((i = 0; i < ms; i += 50)); do
    for p in "$@"; do
      if kill -0 "$p" 2>/dev/null; then sleep 0.05; continue 2; fi
    done
    return 0
  done
  return 1
}

demo_stop() {
  local p keep=" " rest=() counts
  # Every process the demo started, down the tree, but the narrator and the prefixers first:
  # they show the last lines of what stops. One started through a function runs under a shell
  # of its own, which alone would go. After Ctrl-C some are gone already, and a failing kill
  # or wait must not end the clean-up (set -e).
  # Xvfb goes last too (stop_wine): a Wine program that loses its display says so.
  for p in "${DEMO_NARRATOR:-}" "${DEMO_PREFIXERS[@]}" "${XVFB_PID:-}"; do
    [ -n "$p" ] || continue
    keep+="$p $(demo_descendants "$p" | tr '\n' ' ')"
  done
  for p in $(demo_descendants $$); do
    [[ "$keep" == *" $p "* ]] || rest+=("$p")
  done
  [ ${#rest[@]} = 0 ] || kill "${rest[@]}" 2>/dev/null || true
  if ! demo_wait_gone "$DEMO_STOP_MS" "${DEMO_PREFIXERS[@]}"; then
    rest=()
    for p in $(demo_descendants $$); do
      [ "$p" = "${DEMO_NARRATOR:-}" ] || [ "$p" = "${XVFB_PID:-}" ] || rest+=("$p")
    done
    [ ${#rest[@]} = 0 ] || kill "${rest[@]}" 2>/dev/null || true
  fi
  if [ -n "${DEMO_OUT:-}" ]; then exec {DEMO_OUT}>&-; fi
  if [ -n "${DEMO_NARRATOR:-}" ]; then
    demo_wait_gone "$DEMO_STOP_MS" "$DEMO_NARRATOR" || kill "$DEMO_NARRATOR" 2>/dev/null || true
  fi
  for p in "${DEMO_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$1" = win32 ]; then
    # The prefix is the tests' too: they expect no download manager in it.
    unlocked wine reg delete 'HKLM\SOFTWARE\Korvel Network' /f >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX/drive_c/ZivediDemo"
    stop_wine
  fi
  [ -n "${DEMO_TMP:-}" ] && rm -rf "$DEMO_TMP"
  if counts=$(cat "$DEMO_ROOT/logs/counts" 2>/dev/null); then
    read -r n l f <<<"$counts"
    log "stopped after notifications: $n, launches: $l, failures: $f; logs in $DEMO_ROOT/logs" \
      "(screen.txt: all shown; server.txt) and $DEMO_KORVEL_LOG"
  fi
}

demo_build() {
  if [ "$DEMO_BUILD" = win32 ]; then
    configure_preset win32
    log "building what the demo runs (win32)"
    ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --build --preset win32 -j "$(jobs_n)" \
      --target "${DEMO_TARGETS_WIN32[@]}"
    configure_preset native
    cmake --build --preset native -j "$(jobs_n)" --target zivedi-server
  else
    configure_preset native
    log "building what the demo runs"
    cmake --build --preset native -j "$(jobs_n)" --target "${DEMO_TARGETS[@]}"
  fi
}

# run_demo (after demo_parse): the configuration and statistics server, the download manager,
# the console user's shell, the trace consumer (posix) and the host with the module;
# zivedi-monitor, the service, reading what is typed. Whatever starts while the Wine prefix's
# lock is held starts without it (unlocked, lib.sh).
run_demo() {
  # DEMO_NATIVE_BIN: the tests run the demo on the build they test.
  local which=$DEMO_BUILD how="./run demo" nbin=${DEMO_NATIVE_BIN:-$BUILD_ROOT/native/bin}
  local bin exe="" run=()
  [ "$which" = win32 ] && how="./run demo win32"
  local root=${ZIVEDI_ROOT:-$BUILD_ROOT/demo-root/$([ "$which" = win32 ] && echo win32 || echo posix)}
  DEMO_ROOT=$root DEMO_PIDS=() DEMO_PREFIXERS=() DEMO_NARRATOR="" DEMO_OUT="" DEMO_TMP=""
  # Before anything is built or copied: the running demo's files are in use.
  demo_lock "$root" "$how"
  demo_build
  bin=$nbin
  if [ "$which" = win32 ]; then
    bin=$BUILD_ROOT/win32/bin exe=.exe run=(wine)
    export WINEDLLOVERRIDES="fwpuclnt=n,b"
    # Wine's WinINet would take a proxy from these.
    unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
  fi
  DEMO_BIN=$bin
  mkdir -p "$root/logs"
  # The logs are this run's.
  rm -f "$root/logs/counts"
  : >"$root/logs/screen.txt"
  export ZIVEDI_ROOT=$root
  trap "demo_stop $which" EXIT
  if [ "$which" = win32 ]; then start_wine {DEMO_LOCK_FD}>&-; fi
  demo_machine "$which" "$root" "$bin"
  if [ "$which" = native ]; then demo_shell "$root" "$bin"; fi

  # Every process's lines reach the screen through the narrator.
  DEMO_TMP=$(mktemp -d)
  mkfifo "$DEMO_TMP/screen"
  unlocked demo_narrate <"$DEMO_TMP/screen" &
  DEMO_NARRATOR=$!
  exec {DEMO_OUT}>"$DEMO_TMP/screen"

  unlocked "$nbin/zivedi-server" --address auto --root "$root/docs" >"$root/logs/server.txt" 2>&1 \
    {DEMO_OUT}>&- &
  DEMO_PIDS+=($!)
  local i address=""
  for i in $(seq 1 100); do
    address=$(sed -n 's/^zivedi-server: ready on \([0-9.]*\) .*/\1/p' "$root/logs/server.txt")
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || die "zivedi-server did not start: $(cat "$root/logs/server.txt")"
  export ZIVEDI_CONFIG_HOST=$address ZIVEDI_STAT_HOST=$address
  demo_source server tail -n +1 -F -s 0.1 "$root/logs/server.txt"
  demo_source korvel tail -n 0 -F -s 0.1 "$DEMO_KORVEL_LOG"
  if [ "$which" = native ]; then
    # The session may start after the host: a provider that registers later is enabled then.
    demo_source trace "$bin/zivedi-trace" --level "$DEMO_TRACE_LEVEL" --name demo
  elif [ -n "${ZIVEDI_TRACE_LEVEL:-}" ] || [ "$DEMO_TRACE_LEVEL" != 2 ]; then
    log "the module's trace has no session under Wine: the trace level is the posix demo's"
  fi
  log "machine root of the demo: ZIVEDI_ROOT=$root"
  log "the settings dialog's step, from a second terminal: edit ConfigBrowsers and set the event"
  local edit="sed -i 's/^ConfigBrowsers=[^\\r]*/ConfigBrowsers=chrome||edge||/' '$DEMO_SETTINGS'"
  if [ "$which" = win32 ]; then
    # The event lives in the demo's wineserver: the same prefix reaches it, on any display.
    log "  $edit && WINEPREFIX=$WINEPREFIX WINEDEBUG=-all wine $bin/zivedi-event.exe set '$DEMO_EVENT'"
  else
    log "  $edit && ZIVEDI_ROOT=$root $bin/zivedi-event set '$DEMO_EVENT'"
  fi
  demo_source host "${run[@]}" "$root/host/zivedi-host$exe"
  log "zivedi-monitor plays the service; type a notification (\\r\\n for CR LF), for example"
  log '  url: http://example.com/a.zip\r\nfilename: a.zip\r\nprocessname: chrome.exe\r\n'
  log "Ctrl-C stops everything"
  # The typed lines, after the --notify texts: the monitor reads them from one pipe.
  exec {DEMO_STDIN_FD}<&0
  DEMO_STDIN=/dev/fd/$DEMO_STDIN_FD
  if [ ${#DEMO_NOTIFY[@]} -gt 0 ]; then
    DEMO_STDIN=$DEMO_TMP/typed
    mkfifo "$DEMO_STDIN"
    { printf '%s\n' "${DEMO_NOTIFY[@]}"; [ "$DEMO_ONCE" = 1 ] || cat <&"$DEMO_STDIN_FD"; } \
      >"$DEMO_STDIN" {DEMO_OUT}>&- &
    DEMO_PIDS+=($!)
  fi
  demo_source monitor "${run[@]}" "$bin/zivedi-monitor$exe"
  local monitor=$!
  DEMO_STDIN=""
  # Until Ctrl-C, the monitor ends, or (--once) the narrator has seen the launches.
  local rc=0
  wait -n "$monitor" "$DEMO_NARRATOR" || rc=$?
  if kill -0 "$DEMO_NARRATOR" 2>/dev/null; then
    log "zivedi-monitor ended"
    rc=1
  fi
  return "$rc"
}
