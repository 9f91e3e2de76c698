#!/usr/bin/env bash
# The pipe manager end to end against the reference monitor service: MONITOR CLIENT [native|wine]
# CLIENT is the module's transport with its texts (pipe_manager_client.cpp). Each case runs the
# monitor on a pipe of its own and the client with a channel of its own; every wait is bounded.
set -u
monitor=$1 client=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"

# client NAME EXPECTED_EXIT ARGS...
client() {
  local name=$1 want=$2 rc
  shift 2
  channel="ZIVEDI-PM-TEST-CHANNEL-$$-$name"
  timeout 120 "${run[@]}" "$client" --pipe "$pipe" --channel "$channel" "$@" \
    >"$work/$name.client.txt" 2>&1
  rc=$?
  [ "$rc" = "$want" ] || fail "$name: the client's exit code is $rc, expected $want"
}

# 1. Connect notice, subscription and sub-URL filters as the monitor reads and checks them;
#    each notification reaches the data-callback thread whole.
#    The manager writes the packets on a thread of its own, maybe after the notifications
#    came: the client stays until the monitor was seen to read them.
start_monitor usual --notify 'url: http://x.example/a.zip\r\nprocessname: chrome.exe' --notify 'second'
mkfifo "$work/hold"
channel="ZIVEDI-PM-TEST-CHANNEL-$$-usual"
timeout 120 "${run[@]}" "$client" --pipe "$pipe" --channel "$channel" --expect 2 --hold \
  <"$work/hold" >"$work/usual.client.txt" 2>&1 &
cpid=$!
pids+=("$cpid")
exec 3>"$work/hold"
wait_for "$work/usual.client.txt" 120 "^received [0-9]+ of 2" || fail "usual: the client did not end its wait"
has usual client "Initialize: 0 "
has usual monitor "connect notice: $channel"
has usual monitor "subscription: session: $channel | mode: download | enable: true | process: path=\\device\\harddiskvolume1\\chrome.exe, \\device\\harddiskvolume1\\firefox.exe; key={key-chrome}, {key-firefox} | filter: extblacklist=exe, zip; mime=application/zip, application/x-msdownload; minsize=1024 | subscribe: url, filename, processname"
has usual monitor "sub-URL filters: session: $channel | suburlfilter: {key-chrome}=*/download/*, *.php?file="
hasnt usual monitor "invalid"
exec 3>&-
wait "$cpid" || fail "usual: the client's exit code is $?, expected 0"
has usual client "notification ok: session=$channel information=url: http://x.example/a.zip\\r\\nprocessname: chrome.exe"
has usual client "notification ok: session=$channel information=second"
stop_monitor

# 2. Zero-length packets before each notification post nothing.
start_monitor zero --zero-length --notify 'one' --notify 'two'
client zero 0 --expect 2
count zero client "notification " 2
has zero client "information=one"
has zero client "information=two"
stop_monitor

# 3. Several service connections at once, each served.
start_monitor several --connections 3 --notify 'from each'
client several 0 --expect 3
count several client "information=from each" 3
stop_monitor

# 4. A service pipe kept busy at first is waited for.
start_monitor busy --busy 1500 --notify 'after the wait'
client busy 0 --expect 1
has busy client "Initialize: 0 "
has busy client "information=after the wait"
stop_monitor

# 5. No service at all: Initialize gives 7.
pipe="zivedi-e2e-$$-nobody"
client absent 2 --expect 1
has absent client "Initialize: 7 "

# 6. Another process holds the callback pipe's name when the module starts: the module says so
#    and tries again every 10 seconds; once the holder is gone it serves the pipe, and a
#    notification written then arrives. (Wine lets a first instance join a name someone else
#    serves; the unit test covers it there.)
if [ "$mode" != wine ]; then
  channel="ZIVEDI-PM-TEST-CHANNEL-$$-held"
  "${run[@]}" "$monitor" --pipe "$channel" >"$work/held.holder.txt" 2>&1 &
  hpid=$!
  pids+=("$hpid")
  wait_for "$work/held.holder.txt" 60 "zivedi-monitor: ready, serving" -F ||
    fail "held: the holder did not say it was ready"
  # The monitor reads the notification from standard input, once the holder is gone.
  mkfifo "$work/held.in"
  exec 4<>"$work/held.in"
  pipe="zivedi-e2e-$$-held"
  "${run[@]}" "$monitor" --pipe "$pipe" <"$work/held.in" >"$work/held.monitor.txt" 2>&1 &
  mpid=$!
  pids+=("$mpid")
  wait_for "$work/held.monitor.txt" 60 "zivedi-monitor: ready, serving" -F ||
    fail "held: the monitor did not say it was ready"
  timeout 120 "${run[@]}" "$client" --pipe "$pipe" --channel "$channel" --expect 1 --errors \
    >"$work/held.client.txt" 2>&1 &
  cpid=$!
  pids+=("$cpid")
  wait_for "$work/held.client.txt" 60 "lpszPipeName is held by another process! errorid=5" -F ||
    fail "held: the client did not say that the name is held"
  kill -TERM "$hpid"
  wait "$hpid"
  has held monitor "connect notice: $channel"
  # Until the module's next try the name is served by nobody, and the monitor gives the
  # notification up: it is written again each second until one arrives.
  for _ in $(seq 1 30); do
    echo 'url: http://x.example/after-the-holder' >&4
    wait_for "$work/held.client.txt" 1 "^received " && break
  done
  wait "$cpid" || fail "held: the client's exit code is $?, expected 0"
  has held client "information=url: http://x.example/after-the-holder"
  hasnt held client "hPipe is  INVALID_HANDLE_VALUE!"
  exec 4>&-
  stop_monitor
fi

echo "pipe manager end to end: all checks passed"
