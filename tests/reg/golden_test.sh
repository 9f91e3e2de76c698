#!/usr/bin/env bash
# The bytes zivedi-reg writes, held against files it wrote before: hives after imports and
# edits, exports, and what query and import print.
#   golden_test.sh ZIVEDI_REG            compare with golden/expected
#   golden_test.sh ZIVEDI_REG --write    write golden/expected afresh
set -u
reg=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
in=$here/golden
expected=$in/expected
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"

# fresh: a machine root with nothing in it.
fresh() {
  rm -rf "$work/root"
  mkdir -p "$work/root/registry"
  export ZIVEDI_ROOT=$work/root
}
# run NAME ARGS...: zivedi-reg's exit code and both streams, the root's path left out.
run() {
  local name=$1
  shift
  "$reg" "$@" >"$work/o" 2>"$work/e" </dev/null
  echo "exit $?" >>"$out/$name.txt"
  sed -e "s#$work#WORK#g" -e "s#$in#IN#g" "$work/o" "$work/e" >>"$out/$name.txt"
}
# keep NAME: the hive files as they are now.
keep() {
  local f
  for f in HKEY_LOCAL_MACHINE.reg HKEY_USERS.reg HKEY_LOCAL_MACHINE.reg.damaged; do
    [ -f "$ZIVEDI_ROOT/registry/$f" ] && cp "$ZIVEDI_ROOT/registry/$f" "$out/$1.$f"
  done
  return 0
}

# Every form of line, imported, exported, imported again from the export.
fresh
run mixed.import import "$in/mixed.reg"
keep mixed
run mixed.query query 'HKLM\SOFTWARE\Golden' /s
run mixed.export export 'HKLM\SOFTWARE\Golden' "$out/mixed.export.reg" /y
run mixed.export export 'HKCR\.golden' "$out/mixed.classes.export.reg" /y
fresh
run mixed.reimport import "$out/mixed.export.reg"
keep reimport

# The same file as UTF-16 with its mark and CRLF line breaks.
fresh
{ printf '\377\376'; sed 's/$/\r/' "$in/mixed.reg" | iconv -f UTF-8 -t UTF-16LE; } >"$work/utf16.reg"
run utf16.import import "$work/utf16.reg"
keep utf16

# A hive written by hand: read, then rewritten by an edit (the damaged file kept beside it).
fresh
cp "$in/hand_hive.reg" "$ZIVEDI_ROOT/registry/HKEY_LOCAL_MACHINE.reg"
run hand.query query 'HKLM\SOFTWARE\Hand' /s
run hand.query query 'HKLM\SOFTWARE\Hand' /v name
run hand.add add 'HKLM\SOFTWARE\Hand' /v added /d 1 /f
keep hand
run hand.query2 query 'HKLM\SOFTWARE\Hand' /s

# A hive this tool wrote before (golden/old_hive.reg): read, exported and rewritten.
fresh
cp "$in/old_hive.reg" "$ZIVEDI_ROOT/registry/HKEY_LOCAL_MACHINE.reg"
run old.query query 'HKLM\SOFTWARE\Golden' /s
run old.export export 'HKLM\SOFTWARE\Golden' "$out/old.export.reg" /y
run old.add add 'HKLM\SOFTWARE\Golden\alpha' /v added /d 1 /f
keep old

# Many values, names again in another case, then a second import into the keys it made.
fresh
{
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\n'
  awk 'BEGIN { for (i = 0; i < 1200; i++) printf "\"value %05d\"=\"data %d\"\n", i, i;
               printf "\"VALUE 00007\"=dword:00000007\n\"value 01199\"=\"last\"\n";
               for (i = 2000; i > 1990; i--) printf "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\k%d]\n\"v\"=\"%d\"\n", i, i }'
} >"$work/many.reg"
run many.import import "$work/many.reg"
keep many
{
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\n'
  printf '"new"="1"\n"Value 00010"="changed"\n"value 00011"=-\n"value 00012"=hex:01\n'
  printf '[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\k1995]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\k1993]\n"w"="2"\n'
} >"$work/more.reg"
run many.more import "$work/more.reg"
keep many.more
run many.query query 'HKLM\SOFTWARE\Many' /v 'VALUE 00010'

if [ "${2:-}" = --write ]; then
  rm -rf "$expected"
  cp -r "$out" "$expected"
  echo "golden: written to $expected"
  exit 0
fi
if ! diff -r "$expected" "$out" >"$work/diff"; then
  echo "FAIL: zivedi-reg's output differs from golden/expected:"
  head -c 4000 "$work/diff"
  exit 1
fi
echo "golden: all files the same"
