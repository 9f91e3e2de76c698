#!/usr/bin/env bash
# zivedi-config effective on small machines: TOOL CASES_DIR [wine REG] | [native REG]
# Each folder of CASES_DIR is one machine: machine.sh lays out its registry, system drive and
# settings file with the helpers below; filter.xml and browser.xml are read; the output must be
# expected.txt once the machine's own places are replaced by @DRIVE@ (the system drive's root
# as the tool prints it) and @DEV@ (that root in the filtering platform's device form), and the
# exit code must be that of the first line of expected.code (0 when there is none).
# ZIVEDI_EFFECTIVE_SHOW=DIR keeps each normalised output as DIR/CASE.txt (to write a new case).
set -u
tool=$1 cases=$2 mode=${3:-native} reg=${4:-}
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"

if [ "$mode" = wine ]; then
  drive_dir=$WINEPREFIX/drive_c
  drive_text='C:\'
  dev_text='\device\harddiskvolume1\'
  reg_cmd=(wine reg)
else
  drive_dir=$ZIVEDI_ROOT/drive_c
  drive_text=$drive_dir/
  real=$(mkdir -p "$drive_dir" && realpath "$drive_dir")
  dev_text='\device\harddiskvolume1'${real//\//\\}'\'
  dev_text=${dev_text,,}
  reg_cmd=("$reg")
fi
# Each case's keys and folders carry the run's own name, so that runs never meet in the prefix.
tag=zivedi-effective-$$

# The helpers machine.sh calls. Paths are relative to the system drive's root, '/' between.
win_path() {
  if [ "$mode" = wine ]; then local p=${1//\//\\}; printf 'C:\\%s' "$p"; else printf '%s/%s' "$drive_dir" "$1"; fi
}
mkfile() { mkdir -p "$(dirname "$drive_dir/$1")" && : >"$drive_dir/$1"; }
reg_add() { "${reg_cmd[@]}" add "$1" /v "$2" /d "$3" /f >/dev/null 2>&1 || fail "reg add $1 $2"; }
reg_default() { "${reg_cmd[@]}" add "$1" /ve /d "$2" /f >/dev/null 2>&1 || fail "reg add $1 (default)"; }
korvel_key='HKLM\SOFTWARE\Korvel Network\KorvelOem\korvel_backwnd'
# settings FOLDER FILTER_SITES BROWSERS: the download manager installed in FOLDER with its
# settings file.
settings() {
  reg_add "$korvel_key" LowPath "$(win_path "$1")"
  mkdir -p "$drive_dir/$1/BHO"
  printf '[Monitor]\r\nFilterSitesForUI=%s\r\nConfigBrowsers=%s\r\n' "$2" "$3" >"$drive_dir/$1/BHO/config.ini"
}
cleanup_machine() {
  "${reg_cmd[@]}" delete "$korvel_key" /f >/dev/null 2>&1
  "${reg_cmd[@]}" delete "HKLM\\SOFTWARE\\$tag" /f >/dev/null 2>&1
  "${reg_cmd[@]}" delete "HKCU\\Software\\$tag" /f >/dev/null 2>&1
  rm -rf "${drive_dir:?}/$tag"
}

arg_path() {
  if [ "$mode" = wine ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

# The machine's places as placeholders; '/' in a path after one of them as '\'.
normalise() {
  python3 - "$1" "$drive_text" "$dev_text" "$tag" <<'PY'
import re, sys
drive, dev, tag = sys.argv[2], sys.argv[3], sys.argv[4]
text = open(sys.argv[1], encoding="utf-8", newline="").read().replace(dev, "@DEV@").replace(drive, "@DRIVE@").replace(tag, "@TAG@")
text = re.sub(r"@(DRIVE|DEV)@[^ ,;\"\r\n]*", lambda m: m.group(0).replace("/", "\\"), text)
sys.stdout.write(text)
PY
}

n=0
for dir in "$cases"/*/; do
  name=$(basename "$dir")
  cleanup_machine
  mkdir -p "$drive_dir/$tag"
  # shellcheck source=/dev/null
  . "$dir/machine.sh"
  sed "s/@TAG@/$tag/g" "$dir/browser.xml" >"$work/$name.browser.xml"
  cp "$dir/filter.xml" "$work/$name.filter.xml"
  "${run[@]}" "$tool" effective "$(arg_path "$work/$name.filter.xml")" \
    "$(arg_path "$work/$name.browser.xml")" >"$work/$name.raw" 2>"$work/$name.err.txt"
  rc=$?
  normalise "$work/$name.raw" >"$work/$name.out.txt"
  [ -n "${ZIVEDI_EFFECTIVE_SHOW:-}" ] && cp "$work/$name.out.txt" "$ZIVEDI_EFFECTIVE_SHOW/$name.txt"
  cmp -s "$dir/expected.txt" "$work/$name.out.txt" ||
    { diff "$dir/expected.txt" "$work/$name.out.txt" >"$work/$name.diff.txt"; fail "$name: output differs"; }
  want=0
  [ -f "$dir/expected.code" ] && want=$(head -n1 "$dir/expected.code")
  [ "$rc" = "$want" ] || fail "$name: exit code $rc, expected $want"
  # The same run for scripts: JSON, with the same messages and browsers.
  "${run[@]}" "$tool" effective --json "$(arg_path "$work/$name.filter.xml")" \
    "$(arg_path "$work/$name.browser.xml")" >"$work/$name.json" 2>/dev/null
  python3 - "$work/$name.json" "$work/$name.raw" <<'PY' || fail "$name: the JSON does not match the text"
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
text = open(sys.argv[2], encoding="utf-8").read()
for b in doc["browsers"]:
    line = "  %s: %s" % (b["name"], "resolved" if b["resolved"] else "not resolved: " + b["step"])
    assert line in text, line
    if b["resolved"]:
        assert "    id: " + b["id"] + "\n" in text, b
if doc["subscription"] is not None:
    shown = "".join("  | " + l + "\n" for l in doc["subscription"].split("\r\n")[:-1])
    assert shown.rstrip("\n") in text, "subscription"
PY
  cleanup_machine
  n=$((n + 1))
done
[ "$n" -gt 0 ] || fail "no machines in $cases"
echo "zivedi-config effective: $n machines as expected"
