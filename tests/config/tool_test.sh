#!/usr/bin/env bash
# zivedi-config on the documents in data/: TOOL DATA_DIR [wine]
# Each data/NAME.xml is read as a filter ("filter*") or browser ("browser*") document; the output
# must be data/NAME.json byte for byte, on both builds, and the exit code must follow "result".
set -u
tool=$1 data=$2 mode=${3:-native}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"

# The path as the program under test takes it.
arg_path() {
  if [ "$mode" = wine ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

n=0
for xml in "$data"/*.xml; do
  name=$(basename "$xml" .xml)
  kind=${name%%-*}
  "${run[@]}" "$tool" "$kind" "$(arg_path "$xml")" >"$work/$name.out.txt" 2>"$work/$name.err.txt"
  rc=$?
  cmp -s "$work/$name.out.txt" "$data/$name.json" ||
    { diff "$data/$name.json" "$work/$name.out.txt" >"$work/$name.diff.txt"; fail "$name: output differs"; }
  want=1
  grep -q '"result": true' "$data/$name.json" && want=0
  [ "$rc" = "$want" ] || fail "$name: exit code $rc, expected $want"
  n=$((n + 1))
done
[ "$n" -gt 0 ] || fail "no documents in $data"

"${run[@]}" "$tool" filter "$(arg_path "$work/missing.xml")" >"$work/missing.out.txt" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "missing file: exit code $rc, expected 1"
grep -q '"error": 2' "$work/missing.out.txt" || fail "missing file: error code is not 2"
grep -q 'not read, error 2 (no such file)' "$work/missing.out.txt" ||
  fail "missing file: standard error does not say why"

"${run[@]}" "$tool" other "$(arg_path "$data/filter.xml")" >"$work/usage.out.txt" 2>&1
rc=$?
[ "$rc" = 2 ] || fail "unknown document kind: exit code $rc, expected 2"
grep -q "Try 'zivedi-config --help'" "$work/usage.out.txt" || fail "unknown document kind: no hint at --help"
# A browser document without records says so in its own words, not the filter document's.
printf '<?xml version="1.0"?>\n<browserconfig><browsers/></browserconfig>\n' >"$work/norecords.xml"
"${run[@]}" "$tool" browser "$(arg_path "$work/norecords.xml")" >"$work/norecords.out.txt" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "browser without records: exit code $rc, expected 1"
grep -q 'not read, error 0 (it has no browsers element with records)' "$work/norecords.out.txt" ||
  fail "browser without records: standard error does not say why"

echo "zivedi-config: $n documents as expected"
