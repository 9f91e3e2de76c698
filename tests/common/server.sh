# Starting zivedi-server from an end-to-end script (after e2e.sh's e2e_begin).

# start_server NAME ROOT [ARGS...]: runs zivedi-server ($server) on a free loopback address
# with ROOT as its /config/ folder, output in $work/NAME.server.txt, and waits until it is
# ready. Sets $server_address and $spid.
start_server() {
  local name=$1 root=$2
  shift 2
  "$server" --address auto --root "$root" "$@" >"$work/$name.server.txt" 2>&1 &
  spid=$!
  pids+=("$spid")
  wait_for "$work/$name.server.txt" 30 "^zivedi-server: ready on " ||
    fail "$name: zivedi-server did not say it was ready"
  server_address=$(sed -n 's/^zivedi-server: ready on \([0-9.]*\) .*/\1/p' "$work/$name.server.txt")
}

# stop_server: SIGTERM, and the server must be gone within 10 s.
stop_server() {
  kill -TERM "$spid" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$spid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$spid" 2>/dev/null && fail "zivedi-server did not stop within 10 s of SIGTERM"
  wait "$spid" 2>/dev/null
  return 0
}

# native_path PATH: PATH as the program under test takes it (Z:\... under Wine).
native_path() {
  if [ "${run[0]:-}" = wine ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

# server_script_begin MODE: e2e_begin MODE for a script that runs zivedi-server ($server), with
# an empty $work/docs and no proxy settings (Wine's WinINet and libcurl would take one from
# them). Skips (exit 77) when there is no zivedi-server.
server_script_begin() {
  if [ ! -x "$server" ]; then
    echo "SKIP: no zivedi-server at $server (it comes from the native preset: ./run build native)"
    exit 77
  fi
  unset http_proxy https_proxy HTTP_PROXY no_proxy NO_PROXY
  e2e_begin "$1"
  mkdir -p "$work/docs"
}

# server_e2e_begin MODE NAME: server_script_begin MODE, then zivedi-server as NAME on
# $work/docs, the statistics host pointed at it and its log named in ZIVEDI_TEST_SERVER_LOG
# (as the program under test reads it).
server_e2e_begin() {
  server_script_begin "$1"
  start_server "$2" "$work/docs"
  export ZIVEDI_STAT_HOST=$server_address
  ZIVEDI_TEST_SERVER_LOG=$(native_path "$work/$2.server.txt")
  export ZIVEDI_TEST_SERVER_LOG
}
