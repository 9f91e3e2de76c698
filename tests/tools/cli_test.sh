#!/usr/bin/env bash
# The tools' command lines, one table: cli_test.sh MODE NAME=PATH...  (MODE native or wine)
# Each row runs a tool and wants its exit code and a line on one stream; every row also holds
# the convention: help on standard output alone, a usage error as exactly one line plus the
# hint at --help on standard error and nothing on standard output, a failure as a message on
# standard error; never an abort or a signal.
set -u
mode=$1
shift
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin "$mode"
declare -A tool
for a in "$@"; do tool[${a%%=*}]=${a#*=}; done

# The path as the program under test takes it.
arg_path() {
  if [ "$mode" = wine ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

mkdir -p "$work/folder" "$ZIVEDI_ROOT"
: >"$work/empty"
echo 'not a document' >"$work/junk"
missing=$(arg_path "$work/missing")
folder=$(arg_path "$work/folder")
empty=$(arg_path "$work/empty")
junk=$(arg_path "$work/junk")
# A module path outside every ANSI code page: it loads only when the wide command line is read.
wide_dir="$work/mödül-模块"
mkdir -p "$wide_dir"
cp "${tool[nostart]}" "$wide_dir/"
wide_module=$(arg_path "$wide_dir/$(basename "${tool[nostart]}")")

fails=0 rows=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# row TOOL RC KIND PATTERN ARGS...: KIND help (the pattern on stdout), usage or fail (on
# stderr); PATTERN a grep -E pattern. ROOT=... before the call sets ZIVEDI_ROOT for it.
row() {
  local name=$1 want=$2 kind=$3 pattern=$4
  shift 4
  [ -n "${tool[$name]:-}" ] || return 0
  rows=$((rows + 1))
  local what="zivedi-$name $*" out=$work/row.out err=$work/row.err
  ZIVEDI_ROOT=${ROOT:-$ZIVEDI_ROOT} timeout 60 "${run[@]}" "${tool[$name]}" "$@" \
    </dev/null >"$out" 2>"$err"
  local rc=$?
  sed -i 's/\r$//' "$out" "$err"  # win32 text mode
  local stream=$err
  [ "$kind" = help ] && stream=$out
  [ "$rc" = "$want" ] || { bad "$what: exit code $rc, expected $want; stderr: $(head -c 400 "$err")"; return; }
  grep -Eq -- "$pattern" "$stream" ||
    { bad "$what: no line /$pattern/ on std${stream##*.}: $(head -c 400 "$stream")"; return; }
  case $kind in
    help)
      [ -s "$err" ] && bad "$what: help wrote to stderr: $(head -c 200 "$err")" ;;
    usage)
      [ -s "$out" ] && bad "$what: a usage error wrote to stdout: $(head -c 200 "$out")"
      [ "$(wc -l <"$err")" = 2 ] || bad "$what: a usage error is one line and the hint, got: $(cat "$err")"
      tail -n 1 "$err" | grep -qx "Try 'zivedi-$name --help'." ||
        bad "$what: no hint at --help: $(tail -n 1 "$err")" ;;
    fail)
      grep -Eq 'terminate called|Aborted|exception' "$err" && bad "$what: ended by an exception: $(cat "$err")" ;;
  esac
  return 0
}

for name in host config monitor reg trace event server peerid; do
  for h in --help -h '/?'; do row "$name" 0 help '^usage: ' "$h"; done
  row "$name" 2 usage '^zivedi-[a-z]+: unknown option --bogus$' --bogus
done
# The stand-in download manager takes every other argument as the download manager's.
for h in --help -h '/?'; do row korvel 0 help '^usage: korvel.exe ' "$h"; done

row host 2 usage 'one MODULE at most' a b
row host 1 fail "cannot load module .*: error 126 \(" "$missing"
row host 1 fail 'cannot load module .*: error [0-9]+ \(' "$folder"
row host 1 fail 'cannot load module .*empty: error [0-9]+ \(.*: the file is empty$' "$empty"
row host 1 fail "module .*mödül-模块.* has no export named Start: error 127" "$wide_module"

row config 2 usage 'a document kind and a FILE' filter
row config 2 usage 'filter or browser, not other' other "$junk"
row config 1 fail 'missing: not read, error 2 \(no such file\)$' filter "$missing"
row config 1 fail 'folder: not read: is a folder, not a file$' browser "$folder"
row config 1 fail 'empty: not read: the file is empty$' filter "$empty"
row config 1 fail 'junk: not read, error 4 \(not well-formed' browser "$junk"
row config 1 fail 'empty: not read: the file is empty, so nothing would be subscribed$' effective "$empty" "$empty"
row config 1 fail 'junk: not read, so nothing would be subscribed$' effective "$junk" "$empty"
row config 2 usage 'fetch takes a URL and a FILE' fetch http://127.0.0.1/config/a.xml
row config 2 usage 'unknown option --bogus' fetch --bogus http://127.0.0.1/config/a.xml "$junk"
row config 1 fail 'folder: is a folder, not a file$' fetch http://127.0.0.1/config/a.xml "$folder"
row config 1 fail 'notaurl: not downloaded into .*fetched' fetch notaurl "$(arg_path "$work/fetched")"

row monitor 2 usage '^zivedi-monitor: --count needs a value$' --count
row monitor 2 usage 'not a number from 1 to 64' --connections 0
row monitor 2 usage 'unexpected argument stray' stray
row monitor 2 usage 'exclude each other' --refuse --stall
row monitor 1 fail 'cannot serve .*: error [0-9]+ \(' --pipe ''

row reg 2 usage 'an operation expected' 
row reg 2 usage 'unknown operation frobnicate' frobnicate
row reg 2 usage 'unknown option -x' query 'HKLM\SOFTWARE' -x
row reg 2 usage 'import takes one FILE' import
row reg 1 fail '^zivedi-reg: .*folder: is a folder, not a file$' import "$folder"
row reg 1 fail '^zivedi-reg: .*missing: no such file$' import "$missing"
row reg 1 fail '^zivedi-reg: /dev/zero: is not a regular file$' import /dev/zero
row reg 1 fail '^zivedi-reg: .*empty: the file is empty, not a registry script$' import "$empty"
row reg 1 fail '^zivedi-reg: .*folder: is a folder, not a file$' export 'HKLM\SOFTWARE' "$folder" /y
row reg 1 fail '^zivedi-reg: the system was unable to find the specified registry key or value\.$' \
  query 'HKLM\SOFTWARE\Absent'
row reg 2 usage '^zivedi-reg: invalid key name: HKXY\\A$' query 'HKXY\A'

row trace 2 usage '--level does not take 300' --level 300
row trace 2 usage '--decode needs a value' --decode
row trace 2 usage 'unexpected argument stray' stray
row trace 1 fail 'folder: is a folder, not a file' --decode "$folder"
row trace 1 fail 'missing: no such file' --decode "$missing"
row trace 1 fail 'empty: the file is empty, not a file of zivedi-trace records$' --decode "$empty"
row trace 1 fail 'junk: not a file of zivedi-trace records$' --decode "$junk"

row event 2 usage 'a command expected'
row event 2 usage 'unknown command frob' frob
row event 2 usage 'set takes one NAME' set
row event 2 usage 'set takes one NAME' set a b
row event 1 fail 'cannot open event Local.zivedi-cli-absent: error 2 \(' set 'Local\zivedi-cli-absent'

row server 2 usage 'unexpected argument stray' stray
row server 2 usage '^zivedi-server: --root needs a value$' --root
row server 2 usage '--short takes a number, not x$' --short x
row server 2 usage 'takes a loopback address 127.A.B.C or auto, not 10.0.0.1$' --address 10.0.0.1
row server 1 fail "--root .*missing: no such folder$" --root "$missing"
row server 1 fail "--root .*empty: is not a folder$" --root "$empty"
row server 1 fail "--raw missing: no readable plain file of that name in $work\$" --root "$work" --raw missing

row peerid 2 usage 'unexpected argument stray' stray
row peerid 2 usage '^zivedi-peerid: --flags needs a value$' --flags
row peerid 2 usage '--flags takes a 32-bit number, not "0x100000000"$' --flags 0x100000000

# The machine root (posix): only the folder ZIVEDI_ROOT names is made, never its parents; a
# root that is a file is said to be one.
if [ "$mode" = native ]; then
  gone=$work/no-such-parent
  for name in host monitor reg trace event peerid config; do
    case $name in
      reg) args=(query 'HKLM\SOFTWARE') ;; event) args=(set x) ;; config) args=(effective f b) ;; *) args=() ;;
    esac
    ROOT=$gone/root row "$name" 1 fail \
      "machine root $gone/root \(ZIVEDI_ROOT\) cannot be made: its parent folder $gone does not exist" "${args[@]}"
    ROOT=$work/empty row "$name" 1 fail "machine root $work/empty \(ZIVEDI_ROOT\) is not a folder" "${args[@]}"
  done
  [ -e "$gone" ] && bad "a missing parent of ZIVEDI_ROOT was made"
  ROOT=$work/fresh row reg 1 fail 'unable to find' query 'HKLM\SOFTWARE\Absent'
  [ -d "$work/fresh" ] || bad "a missing ZIVEDI_ROOT whose parent exists was not made"

  # Files the tools read from the root or write to, which are not plain files.
  row config 1 fail '^zivedi-config: /dev/null: is not a regular file$' fetch notaurl /dev/null
  row config 1 fail '^zivedi-config: /dev/null: not read: is not a regular file$' filter /dev/null
  mkdir -p "$work/hw-folder/hardware.txt" "$work/hw-fifo" "$work/hive/registry/HKEY_LOCAL_MACHINE.reg"
  mkfifo "$work/hw-fifo/hardware.txt"
  ROOT=$work/hw-folder row peerid 1 fail 'hardware.txt: is a folder, not a file$'
  ROOT=$work/hw-fifo row peerid 1 fail 'hardware.txt: is not a regular file$'
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n' >"$work/a.reg"
  ROOT=$work/hive row reg 1 fail 'entries of .*HKEY_LOCAL_MACHINE.reg not imported: error [0-9]+ \(' import "$work/a.reg"
fi

[ "$rows" -ge 25 ] || bad "only $rows rows ran"
[ "$fails" = 0 ] || exit 1
echo "tools' command lines: $rows rows as expected"
