#!/usr/bin/env bash
# zivedi-monitor end to end: MONITOR CLIENT [native|wine]
# The client stands in for the module: it serves a callback pipe, writes packets to the
# monitor's pipe and prints what comes back. Every wait is bounded.
set -u
monitor=$1 client=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"

n=0
# client NAME EXPECT PACKET...: the stand-in module; fails the test unless it ends well.
client() {
  local name=$1 expect=$2
  shift 2
  n=$((n + 1))
  timeout 60 "${run[@]}" "$client" "\\\\.\\pipe\\$pipe" "ZIVEDI-TEST-CHANNEL-$$-$n" "$expect" "$@" \
    >"$work/$name.client.txt" 2>&1 || fail "$name: the client did not see $expect events"
}

# --help
"${run[@]}" "$monitor" --help >"$work/help.txt" 2>&1 || fail "--help did not exit 0"
grep -q -- "--notify TEXT" "$work/help.txt" || fail "--help does not list --notify"
"${run[@]}" "$monitor" --bogus >"$work/bogus.txt" 2>&1 && fail "an unknown option was accepted"

# 1. The usual exchange: every message printed, checked, and each --notify sent as one packet.
start_monitor usual --notify 'url: http://x.example/a.zip\r\nprocessname: b.exe' --notify 'second'
client usual 2
has usual monitor "connect notice: ZIVEDI-TEST-CHANNEL-$$-$n"
has usual monitor "subscription: session: ZIVEDI-TEST-CHANNEL-$$-$n | mode: download | enable: true | process: path=\\device\\harddiskvolume1\\b.exe; key={K} | filter: extblacklist=exe, zip; mime=; minsize=1024 | subscribe: url, processname"
has usual monitor "sub-URL filters: session: ZIVEDI-TEST-CHANNEL-$$-$n | suburlfilter: {K}=a.example/x, b.example"
has usual client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nurl: http://x.example/a.zip\\r\\nprocessname: b.exe"
has usual client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nsecond"
has usual monitor "--notify second has no url: line and no processname: line; sent anyway"
has usual monitor "--notify url: http://x.example/a.zip\\r\\nprocessname: b.exe has no CR LF after its processname: line; sent anyway"
stop_monitor
rc=$?
if [ "$mode" != wine ]; then
  [ "$rc" = 0 ] || fail "exit code after SIGTERM: $rc, expected 0"
  has usual monitor "stopping (SIGTERM), 3 packets read"
fi

# 2. Standard input: a line given before any channel was announced waits for one; --count ends it.
mkfifo "$work/in"
pipe="zivedi-monitor-test-$$-stdin"
"${run[@]}" "$monitor" --pipe "$pipe" --count 3 <"$work/in" >"$work/stdin.monitor.txt" 2>&1 &
mpid=$!
pids+=("$mpid")
exec 3>"$work/in"
printf 'from stdin\\r\\nline two\nbad \\q escape\n' >&3
wait_for "$work/stdin.monitor.txt" 60 "zivedi-monitor: ready, serving" -F || fail "stdin: not ready"
client stdin 1
exec 3>&-
has stdin client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nfrom stdin\\r\\nline two"
has stdin monitor "stdin line 2 skipped: unknown escape \\q"
has stdin monitor "stdin line 1 has no url: line and no processname: line; sent anyway"
wait_for "$work/stdin.monitor.txt" 30 "3 packets read, exiting" -F || fail "stdin: --count 3 did not end it"

# 3. What the monitor refuses from its peer: a bad subscription is named, a wrong magic ends it.
start_monitor bad
client bad 0 notice bad-subscription bad-magic
wait_for "$work/bad.monitor.txt" 30 "bad header: magic 0x00000000B1BFB3EF" -F ||
  fail "bad: the wrong magic was not reported"
has bad monitor "invalid subscription (line 2 is \"enable: \", expected \"mode: \")"
stop_monitor

# 3b. A length below zero is no body, not a reason to close; a peer's control characters reach
# the terminal escaped; a body beyond the limit closes the connection.
start_monitor odd --notify 'after the odd ones'
client odd 1 negative notice escapes
has odd monitor "invalid subscription (does not end in CR LF CR LF): "
has odd monitor "invalid sub-URL filters (does not end in CR LF CR LF): "
has odd client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nafter the odd ones"
has odd monitor 'suburlfilter: k=\x1B]0;owned\x07\x1B[2J\xC2\x9B31m'
# Under Wine every line ends in CR LF.
sed 's/\r$//' "$work/odd.monitor.txt" | grep -q $'[\x01-\x08\x0B-\x1F\x7F]' &&
  fail "odd: control characters reached the output"
client big 0 oversize
has odd monitor "bad header: body length 4194305, more than the 4194304 bytes accepted; closing"
stop_monitor

# 4. Faults towards the module, as the module's receiving side would see them.
start_monitor faults --zero-length --notify 'z'
client faults 2
has faults client "empty packet"
has faults client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nz"
stop_monitor
start_monitor magic --bad-magic --notify 'm'
client magic 1
has magic client "bad magic"
stop_monitor
start_monitor cut --close-mid-body --notify 'cut in half, this one'
client cut 1
has cut client "closed mid-body"
stop_monitor
start_monitor many --connections 3 --notify 'to each'
client many 3
for i in 1 2 3; do has many client "[cb $i] notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nto each"; done
stop_monitor

# 5. The service pipe refused, stalled, or busy for a while.
start_monitor refuse --refuse
client refuse 0
has refuse monitor "refused: closed before reading"
stop_monitor
start_monitor stall --stall
client stall 0
has stall monitor "stalled: never read"
stop_monitor
start_monitor busy --busy 1500 --notify 'after the wait'
client busy 1
has busy monitor "no longer busy"
count busy monitor "connected" 1
has busy client "notification: session: ZIVEDI-TEST-CHANNEL-$$-$n\\r\\nafter the wait"
stop_monitor
echo PASS
