#!/usr/bin/env bash
# The posix module exports exactly Start, as the DLL does.  NM MODULE
set -u
nm=$1 module=$2
exports=$("$nm" -D --defined-only "$module" | awk '{print $3}') || { echo "FAIL: $module: not readable by $nm"; exit 1; }
[ "$exports" = "Start" ] || { echo "FAIL: $module exports [$(echo $exports | head -c 300)...], expected exactly Start"; exit 1; }
echo "module exports: Start alone"
