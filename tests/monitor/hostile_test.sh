#!/usr/bin/env bash
# zivedi-monitor against hostile peers: MONITOR CLIENT [MEMORY_MB|-]
# 1,000 hostile connections, 5,000 notices on one, then 64 held at once: the monitor's threads
# and memory stay bounded, its threads go back to where they were once the peers left, and it
# serves a real client afterwards. MEMORY_MB bounds its peak resident memory ("-": a build
# whose sanitizer keeps freed memory or shadows it, not checked).
set -u
monitor=$1 client=$2 memory_mb=${3:--}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin native

# proc_status PID FIELD: the number in /proc/PID/status (kB for memory).
proc_status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

start_monitor flood --notify 'after the flood'
base=$(proc_status "$mpid" Threads)
# 16 connections and 32 notifiers at most, each counted until it is done; the os layer's
# threads are detached, so a done thread may still be tearing down for a moment (longer under
# ASan): room for as many again as there are notifiers.
bound=$((base + 16 + 32 + 32))

mkfifo "$work/hold"
"$client" --hostile "\\\\.\\pipe\\$pipe" 1000 64 <"$work/hold" >"$work/flood.client.txt" 2>&1 &
cpid=$!
pids+=("$cpid")
exec 3>"$work/hold"
# Samples the thread count while the flood runs (the peak may fall between two samples; the
# count after the flood catches threads that stay).
peak=0 deadline=$((SECONDS + 240))
until grep -q "^[0-9]* connections unserved (last error [0-9]*); holding" "$work/flood.client.txt"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the flood did not end within 240 s"
  kill -0 "$cpid" 2>/dev/null || fail "the hostile client ended early"
  t=$(proc_status "$mpid" Threads) || fail "the monitor is gone"
  [ "${t:-0}" -gt "$peak" ] && peak=$t
  sleep 0.02
done
held_threads=$(proc_status "$mpid" Threads)
[ "$held_threads" -gt "$peak" ] && peak=$held_threads
echo "monitor threads: $base at start, peak sampled $peak, bound $bound"
[ "$peak" -le "$bound" ] || fail "the monitor ran $peak threads, more than $bound"
has flood client "0 connections unserved (last error 0)"
held=$(sed -n 's/.*holding \([0-9]*\) connections.*/\1/p' "$work/flood.client.txt")
# 16 served, one more taken by the instance that listens, waiting for a thread.
[ "$held" -le 17 ] || fail "the monitor took $held connections at once, more than 17"
has flood monitor "16 connections served at once, the most; the next waits"
has flood monitor "body length 2147483647, more than the 4194304 bytes accepted; closing"

exec 3>&-
wait_for "$work/flood.client.txt" 60 "^done" || fail "the hostile client did not let go"
wait "$cpid" || fail "the hostile client failed"
for _ in $(seq 1 600); do [ "$(proc_status "$mpid" Threads)" -le "$base" ] && break; sleep 0.05; done
left=$(proc_status "$mpid" Threads)
[ "$left" -le "$base" ] || fail "$left threads left once the peers were gone, $base before"

hwm=$(proc_status "$mpid" VmHWM)
echo "monitor peak resident memory: $((hwm / 1024)) MB"
if [ "$memory_mb" != - ]; then
  [ "$hwm" -le $((memory_mb * 1024)) ] || fail "peak resident memory $((hwm / 1024)) MB, more than $memory_mb MB"
fi

# Still serving.
timeout 60 "$client" "\\\\.\\pipe\\$pipe" "ZIVEDI-TEST-AFTER-$$" 1 >"$work/after.client.txt" 2>&1 ||
  fail "after the flood: the client got no notification"
has after client "notification: session: ZIVEDI-TEST-AFTER-$$\\r\\nafter the flood"
stop_monitor
echo PASS
