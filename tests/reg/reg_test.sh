#!/usr/bin/env bash
# zivedi-reg end to end in a machine root of its own:  reg_test.sh ZIVEDI_REG
set -u
reg=$1
work=$(mktemp -d)
export ZIVEDI_ROOT=$work/root
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# expect RC OUT_PATTERN ERR_PATTERN -- ARGS...: exit code and grep -E patterns of both streams.
expect() {
  local rc=$1 out=$2 err=$3
  shift 4
  "$reg" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" = "$rc" ] || fail "zivedi-reg $* exited $got, expected $rc; stderr: $(cat "$work/err")"
  [ -z "$out" ] || grep -Eq -- "$out" "$work/out" || fail "zivedi-reg $*: stdout lacks /$out/: $(cat "$work/out")"
  [ -z "$err" ] || grep -Eq -- "$err" "$work/err" || fail "zivedi-reg $*: stderr lacks /$err/: $(cat "$work/err")"
}

key='HKLM\SOFTWARE\Korvel Network\KorvelOem\korvel_backwnd'
ok='The operation completed successfully.'
missing='unable to find the specified registry key or value'

expect 0 "$ok" '' -- add "$key" /v LowPath /d 'C:\Program Files\Korvel' /f
expect 0 "$ok" '' -- add "$key" /v Version /t REG_SZ /d 7.9.1 /f
expect 0 "$ok" '' -- add "$key" /v Count /t REG_DWORD /d 0x2a /f
expect 0 "$ok" '' -- add "$key\\Sub" /ve /t REG_MULTI_SZ /d 'a\0b' /f
expect 0 "$ok" '' -- add 'HKCU\Software\Korvel Network\Korvel' /v Path /t REG_EXPAND_SZ /d '%HOME%\k.exe' /f
# Names are found without regard to case; the query prints them as stored.
expect 0 '^    LowPath    REG_SZ    C:\\Program Files\\Korvel$' '' -- query 'hklm\software\korvel network\korveloem\KORVEL_BACKWND' /v lowpath
expect 0 '^    Count    REG_DWORD    0x2a$' '' -- query "$key"
expect 0 'korvel_backwnd\\Sub$' '' -- query "$key"
expect 0 '^    \(Default\)    REG_MULTI_SZ    a\\0b$' '' -- query 'HKLM\SOFTWARE\Korvel Network' /s
expect 0 'REG_EXPAND_SZ    %HOME%\\k.exe' '' -- query 'HKEY_CURRENT_USER\Software\Korvel Network\Korvel'
expect 1 '' "$missing" -- query "$key" /v Absent
expect 1 '' "$missing" -- query 'HKLM\SOFTWARE\Absent'
# An existing value or key is kept unless /f or a yes says otherwise; "no" and the end of input
# cancel, which is no failure.
expect 0 'canceled by the user' '' -- add "$key" /v Version /d 8
expect 0 'canceled by the user' '' -- delete "$key"
expect 0 'canceled by the user' '' -- delete "$key" /v Version
expect 0 '    Version    REG_SZ    7.9.1' '' -- query "$key" /v Version
echo yes | "$reg" add "$key" /v Answered /d 1 >/dev/null 2>&1
echo no | "$reg" add "$key" /v Answered /d 2 >"$work/out" 2>&1
grep -q 'canceled by the user' "$work/out" || fail "a \"no\" did not cancel: $(cat "$work/out")"
expect 0 '    Answered    REG_SZ    1' '' -- query "$key" /v Answered

# Export and import give back the same keys and values.
expect 0 "$ok" '' -- export 'HKLM\SOFTWARE\Korvel Network' "$work/korvel.reg" /y
head -c 2 "$work/korvel.reg" | od -An -tx1 | grep -q 'ff fe' || fail "export is not UTF-16LE with its mark"
"$reg" query 'HKLM\SOFTWARE\Korvel Network' /s >"$work/before" 2>&1
expect 0 "$ok" '' -- delete 'HKLM\SOFTWARE\Korvel Network' /f
expect 1 '' "$missing" -- query "$key"
expect 0 "$ok" '' -- import "$work/korvel.reg"
"$reg" query 'HKLM\SOFTWARE\Korvel Network' /s >"$work/after" 2>&1
cmp -s "$work/before" "$work/after" || fail "import did not give back the export: $(diff "$work/before" "$work/after")"

# Deleting values and keys.
expect 0 "$ok" '' -- delete "$key" /v Count /f
expect 1 '' "$missing" -- query "$key" /v Count
expect 1 '' "$missing" -- delete "$key" /v Count /f

# An import file's damaged lines are reported and left out; the rest is imported.
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\r\n"good"="1"\r\n"bad"=hex:zz\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvel Network\\KorvelOem\\korvel_backwnd\\Sub]\r\n"gone"=-\r\n' >"$work/partial.reg"
expect 0 "$ok" 'partial.reg: line 5: value "bad": a hex byte of two digits expected' -- import "$work/partial.reg"
expect 0 'good    REG_SZ    1' '' -- query 'HKLM\SOFTWARE\Imported'
expect 1 '' "$missing" -- query "$key\\Sub"
# A key the hive's text cannot keep (a lone surrogate, from a UTF-16 file) is refused, not
# made and lost at the next read; the rest of the file is imported.
u16() { printf "$1" | iconv -f UTF-8 -t UTF-16LE; }
{ printf '\377\376'; u16 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\lone'
  printf '\000\330'; u16 ']\r\n"v"="1"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plain]\r\n"v"="2"\r\n'; } >"$work/lone.reg"
expect 1 '' 'lone.reg: line 4: not imported: error 87 \(A parameter is not valid.\)' -- import "$work/lone.reg"
expect 0 '    v    REG_SZ    2' '' -- query 'HKLM\SOFTWARE\Plain'
printf 'not a registry file\n' >"$work/junk.reg"
expect 1 '' '^zivedi-reg: .*junk.reg: the file is not a registry script$' -- import "$work/junk.reg"
expect 1 '' '^zivedi-reg: .*absent.reg: no such file$' -- import "$work/absent.reg"

# A damaged hive: every reader says which lines it leaves out; the rest is still there.
printf '"stray"="x"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported\n' >>"$ZIVEDI_ROOT/registry/HKEY_LOCAL_MACHINE.reg"
expect 0 'good    REG_SZ    1' 'HKEY_LOCAL_MACHINE.reg: line [0-9]+: a key line without its closing \]' -- query 'HKLM\SOFTWARE\Imported'
expect 0 "$ok" 'keeps the damaged file' -- add 'HKLM\SOFTWARE\Imported' /v more /d 2 /f
[ -f "$ZIVEDI_ROOT/registry/HKEY_LOCAL_MACHINE.reg.damaged" ] || fail "the damaged hive was not kept"
expect 0 'more    REG_SZ    2' '' -- query 'HKLM\SOFTWARE\Imported'
[ -s "$work/err" ] && fail "the rewritten hive is still reported: $(cat "$work/err")"

# Syntax.
expect 2 '' 'invalid syntax' -- add
expect 2 '' 'unknown operation' -- frobnicate 'HKLM\x'
expect 2 '' 'invalid key name' -- query 'HKXX\x'
expect 2 '' 'invalid key name' -- query '\\othermachine\HKLM\x'
expect 2 '' 'invalid data' -- add 'HKLM\SOFTWARE\x' /v n /t REG_DWORD /d nonsense /f
expect 2 '' 'invalid type' -- add 'HKLM\SOFTWARE\x' /v n /t REG_FOO /d 1 /f

[ "$fails" = 0 ] && echo "zivedi-reg: all checks passed"
exit $(( fails > 0 ))
