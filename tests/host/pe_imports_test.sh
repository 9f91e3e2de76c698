#!/usr/bin/env bash
# The shipped PE files: i386, importing only Windows system DLLs; the module exports exactly
# the undecorated Start.  OBJDUMP MODULE EXE...
set -u
objdump=$1 module=$2
shift 2
system_dlls='^(kernel32|user32|advapi32|msvcrt|ws2_32|wininet|iphlpapi|shell32|shlwapi|userenv|wtsapi32|fwpuclnt|ntdll|ole32|gdi32|rpcrt4|secur32|bcrypt|crypt32|version)\.dll$'
rc=0
for f in "$module" "$@"; do
  head=$("$objdump" -f "$f") || { echo "FAIL: $f: not readable by $objdump"; rc=1; continue; }
  echo "$head" | grep -q 'file format pei-i386' || { echo "FAIL: $f is not PE32 i386"; rc=1; }
  for dll in $("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    lower=$(echo "$dll" | tr 'A-Z' 'a-z')
    [[ $lower =~ $system_dlls ]] || { echo "FAIL: $f imports $dll, not a Windows system DLL"; rc=1; }
  done
done
exports=$("$objdump" -p "$module" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
[ "$exports" = "Start" ] || { echo "FAIL: $module exports [$exports], expected exactly Start"; rc=1; }
[ "$rc" = 0 ] && echo "PE files: all checks passed"
exit "$rc"
