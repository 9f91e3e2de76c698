# Shared by the end-to-end scripts, which keep what their programs print in $work/*.txt.

# Says what failed, shows every captured output and ends the script.
fail() { echo "FAIL: $*"; for f in "$work"/*.txt; do echo "--- $f"; cat "$f"; done; exit 1; }

# wait_for FILE SECONDS PATTERN [-F]: waits (bounded) until FILE has a line matching PATTERN,
# an extended regex, or with -F a fixed text. Returns 1 when the time is up.
wait_for() {
  local i how=${4:--E}
  for i in $(seq 1 $(( $2 * 20 ))); do
    grep -q "$how" -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
