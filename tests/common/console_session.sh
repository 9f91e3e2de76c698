# posix, shared by the end-to-end scripts and the demo: what whoever starts the console user's
# session does to make it the console session.

# console_session ROOT PID UID: once PID runs as UID (waits at most 10 s), ROOT/session/console
# names the session PID leads: "PID START UID", START its start time from /proc/PID/stat (a
# session number is a process id, used again once the session has ended; the start time and
# account tell them apart). Returns 1 when PID did not come to run as UID in time.
console_session() {
  local root=$1 pid=$2 uid=$3 i stat fields
  for i in $(seq 1 200); do
    [ "$(awk '$1 == "Uid:" { print $3 }' "/proc/$pid/status" 2>/dev/null)" = "$uid" ] && break
    [ "$i" = 200 ] && return 1
    sleep 0.05
  done
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  # The fields after the name, which may hold blanks: the state first, the start time 20th.
  read -r -a fields <<<"${stat##*) }"
  mkdir -p "$root/session"
  printf '%s %s %s\n' "$pid" "${fields[19]}" "$uid" >"$root/session/console.new" &&
    mv -f "$root/session/console.new" "$root/session/console"
}
