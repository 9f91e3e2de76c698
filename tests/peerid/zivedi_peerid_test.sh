#!/bin/sh
# zivedi-peerid on a described machine: the identifier the module builds, and its record.
set -eu
tool=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export ZIVEDI_ROOT="$root"

expect() {  # TEXT WANTED
  case "$1" in *"$2"*) ;; *) echo "expected $2 in: $1" >&2; exit 1 ;; esac
}

printf 'adapter 00:1A:2B:3C:4D:5E NIC\ndisk-serial SER1\n' > "$root/hardware.txt"
out=$("$tool" --json)
expect "$out" '"peerid":"001A2B3C4D5EMSEQ"'
expect "$out" '"serial":"SER1","mac":"001A2B3C4D5E","hash":"MSE","rand":null,"rand_used":false'
expect "$out" "\"store\":\"$root/drive_c/ProgramData/Korvel Network/DownloadLib/pub_store.dat\""
expect "$("$tool" --flags 1)" 'peer id:      001A2B3C4D5EMSE2'

# The module would take a description over 1 MiB for none: the tool says so instead.
truncate -s 1048577 "$root/hardware.txt"
if err=$("$tool" 2>&1); then echo "a description over 1 MiB was taken" >&2; exit 1; fi
expect "$err" "hardware.txt: is larger than 1048576 bytes"

: > "$root/hardware.txt"
rm -rf "$root/drive_c"
out=$("$tool" --json)
expect "$out" '"peerid":"FFFFFFFFFFFF'
expect "$out" '"rand_used":true'

if "$tool" --flags 0x100000000 2>/dev/null; then echo "a 33-bit flag was taken" >&2; exit 1; fi
echo ok
