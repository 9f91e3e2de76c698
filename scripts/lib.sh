# Functions behind ./run. Sourced, not executed.

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

jobs_n() { nproc 2>/dev/null || echo 2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Packages of both builds, the harness and the benchmarks.
PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-tidy pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev libssl-dev
  libpugixml-dev libcurl4-openssl-dev
  g++-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32 xvfb xauth
  dpkg-dev
  python3 osslsigncode openssl unzip
)

missing_packages() {
  local p st
  for p in "${PACKAGES[@]}"; do
    st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$st" in *" installed") ;; *) printf '%s\n' "$p" ;; esac
  done
}

ensure_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding the i386 architecture"
    as_root dpkg --add-architecture i386
    return 0
  fi
  return 1
}

# expat's source package comes from the same suites as the installed binary.
SRC_LIST=/etc/apt/sources.list.d/zivedi-deb-src.sources
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 1
  fi
  log "adding a deb-src entry for bookworm"
  as_root tee "$SRC_LIST" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  return 0
}

setup_packages() {
  local changed=0 missing
  ensure_i386 && changed=1
  ensure_deb_src && changed=1
  missing=$(missing_packages)
  if [ -n "$missing" ] || [ "$changed" = 1 ]; then
    log "installing: $(echo $missing)"
    as_root apt-get update -qq
    # shellcheck disable=SC2086
    [ -z "$missing" ] || as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}

BUILD_ROOT=${ZIVEDI_BUILD_ROOT:-$here/build}
DEPS_DIR=$BUILD_ROOT/deps-win32

setup_win32_deps() {
  bash "$here/scripts/build-win32-deps.sh" "$DEPS_DIR"
}

setup_all() {
  setup_packages
  setup_win32_deps
}

configure_preset() {
  local preset=$1
  if [ ! -f "$BUILD_ROOT/$preset/build.ninja" ]; then
    log "configuring $preset"
    ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --preset "$preset" >/dev/null
  fi
}

build_preset() {
  local preset=$1
  configure_preset "$preset"
  log "building $preset"
  ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --build --preset "$preset" -j "$(jobs_n)"
}

ALL_PRESETS=(native win32 native-asan native-tsan)

# "posix" is the build, "native" its preset: either word works.
preset_name() {
  case "$1" in posix) echo native ;; posix-asan) echo native-asan ;; *) echo "$1" ;; esac
}

build_presets() {
  local which=$1 p
  if [ "$which" = all ]; then
    for p in "${ALL_PRESETS[@]}"; do build_preset "$p"; done
  else
    build_preset "$(preset_name "$which")"
  fi
}

# Wine: a private prefix in the build tree with a persistent server, under one Xvfb.
WINE_STARTED=0
XVFB_PID=
wine_env() {
  export WINEPREFIX=$BUILD_ROOT/win32/wineprefix
  export WINEDEBUG=-all
  export WINEARCH=win32
  # Wine converts Unix file names with the locale's character set: under C or POSIX (as in a
  # bare CI shell) a name outside ASCII names no file. Everything else stays the user's.
  if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then export LC_ALL=C.UTF-8; fi
}

# unlocked CMD...: CMD without the prefix's lock (or the demo's, demo.sh). Only this shell may
# hold them: a persistent wineserver, Xvfb or a Wine process that inherited one would keep it
# after this run is killed, and the next run would wait forever.
unlocked() {
  if [ -n "${DEMO_LOCK_FD:-}" ]; then
    if [ -n "${WINE_LOCK_FD:-}" ]; then "$@" {WINE_LOCK_FD}>&- {DEMO_LOCK_FD}>&-; else "$@" {DEMO_LOCK_FD}>&-; fi
  elif [ -n "${WINE_LOCK_FD:-}" ]; then "$@" {WINE_LOCK_FD}>&-; else "$@"; fi
}

# The process id in display N's lock file; nothing when there is none.
x_lock_owner() {
  [ -f "/tmp/.X$1-lock" ] || return 0
  tr -dc '0-9' 2>/dev/null <"/tmp/.X$1-lock" || true
}

start_wine() {
  wine_env
  # One user of the prefix at a time: a second server or a "wineserver -k" from another run
  # would kill this run's processes.
  mkdir -p "$BUILD_ROOT/win32"
  exec {WINE_LOCK_FD}>"$BUILD_ROOT/win32/.wine.lock"
  if ! flock -n "$WINE_LOCK_FD"; then
    log "waiting for another run that uses the Wine prefix"
    flock "$WINE_LOCK_FD"
  fi
  # A server still running now is left by a run that was killed (it no longer holds the
  # lock): end it and whatever it still runs, so this run starts clean.
  if unlocked wineserver -k 2>/dev/null; then
    log "ended the Wine server a killed run left behind"
    unlocked timeout 30 wineserver -w 2>/dev/null || true
  fi
  # Our own headless display, so the run never depends on a desktop.
  if [ -z "${ZIVEDI_KEEP_DISPLAY:-}" ]; then
    # A display is taken while the process named in its lock file lives; Xvfb itself clears
    # a stale lock and socket. A display another run takes at the same moment makes our Xvfb
    # end at once: the next one is tried.
    local n i owner
    for n in $(seq 90 130); do
      owner=$(x_lock_owner "$n")
      [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null && continue
      # Started directly (not through a function) so that $! is Xvfb itself.
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 {WINE_LOCK_FD}>&- &
      XVFB_PID=$!
      for i in $(seq 1 100); do
        [ "$(x_lock_owner "$n")" = "$XVFB_PID" ] &&
          [ -S "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$XVFB_PID" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$XVFB_PID" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n"
        break
      fi
      kill "$XVFB_PID" 2>/dev/null || true
      wait "$XVFB_PID" 2>/dev/null || true  # its failure is why the next display is tried
      XVFB_PID=
    done
    [ -n "$XVFB_PID" ] || die "no free X display for Xvfb (90 to 130 are all in use)"
  fi
  mkdir -p "$WINEPREFIX"
  unlocked wineserver -p 2>/dev/null || true
  WINE_STARTED=1
  if [ ! -f "$WINEPREFIX/.zivedi-ready" ]; then
    log "creating the Wine prefix (once)"
    unlocked wineboot -i </dev/null >/dev/null 2>&1 || true
    unlocked wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.zivedi-ready"
  fi
  # Wine's helper processes (services, the desktop) live as long as the server and inherit the
  # standard streams of the launch that starts them; start them here on /dev/null, or ctest's
  # first captured launch would never see its pipes close.
  unlocked wineboot </dev/null >/dev/null 2>&1 || true
}

stop_wine() {
  if [ "$WINE_STARTED" = 1 ]; then
    wineserver -k 2>/dev/null || true
    WINE_STARTED=0
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
  if [ -n "${WINE_LOCK_FD:-}" ]; then
    exec {WINE_LOCK_FD}>&-
    WINE_LOCK_FD=
  fi
}

# The reason of every skipped test of the last run of PRESET, as the test gave it: ctest's
# summary names them only.
skip_reasons() {
  local logf=$BUILD_ROOT/$1/Testing/Temporary/LastTest.log
  [ -f "$logf" ] || return 0
  awk -v preset="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name) }
    want { printf "== skipped in %s: %s: %s\n", preset, name, $0; want = 0 }
    /: Skipped$/ { want = 1 }
  ' "$logf" >&2
}

# What each failed test of PRESET said, repeated at the very end of a run: ctest prints it amid
# hundreds of lines, where a log shortened to its head and tail loses it. The first lines that
# name a failure (a script's FAIL, a GoogleTest "Failure"), then the last lines.
failure_tails() {
  local logf=$BUILD_ROOT/$1/Testing/Temporary/LastTest.log
  [ -f "$logf" ] || return 0
  awk -v preset="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); n = 0; f = 0 }
    /^<end of output>$/ { out = 0 }
    out {
      lines[n++ % 20] = $0
      if (f < 10 && $0 ~ /FAIL|Failure/) marked[f++] = $0
    }
    /^Output:$/ { out = 1; getline }
    /^Test Failed/ {
      printf "== failed in %s: %s\n", preset, name
      for (i = 0; i < f; i++) printf "==   %s\n", marked[i]
      printf "==   ... its last lines:\n"
      for (i = (n > 20 ? n - 20 : 0); i < n; i++) printf "==   %s\n", lines[i % 20]
    }
  ' "$logf" >&2
}

# One line per preset at the end of ./run test, in the order they ran.
TEST_SUMMARY=()

# test_summary PRESET OUTPUT SECONDS: tests run, failed and skipped by ctest's own count.
test_summary() {
  local total failed skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$2" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$2" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$2" || true)
  if [ -z "$total" ]; then
    printf '%s: no test summary from ctest, %d min %02d s' "$1" $(($3 / 60)) $(($3 % 60))
  else
    printf '%s: %d tests, %d failed, %d skipped, %d min %02d s' "$1" "$total" "$failed" \
      "$skipped" $(($3 / 60)) $(($3 % 60))
  fi
}

ctest_preset() {
  local preset=$1 rc=0 out start=$SECONDS
  log "testing $preset"
  out=$(mktemp)
  [ "$preset" != native-tsan ] || rm -f "$BUILD_ROOT"/native-tsan/tsan-report.*
  ctest --preset "$preset" -j "$(jobs_n)" 2>&1 | tee "$out" || rc=$?
  skip_reasons "$preset"
  [ "$preset" != native-tsan ] || tsan_reports || rc=1
  TEST_SUMMARY+=("$(test_summary "$preset" "$out" $((SECONDS - start)))")
  rm -f "$out"
  return "$rc"
}

# ThreadSanitizer writes its reports to files (the test preset's log_path), so that a race in
# a program that a script started and whose output no test reads still fails the run.
tsan_reports() {
  local f found=0
  for f in "$BUILD_ROOT"/native-tsan/tsan-report.*; do
    [ -f "$f" ] || continue
    found=1
    log "ThreadSanitizer report $f:"
    head -n 60 "$f" >&2
  done
  [ "$found" = 0 ]
}

# The files of src/ in PRESET's compile commands.
tidy_sources() {
  grep -o '"file": "[^"]*"' "$BUILD_ROOT/$1/compile_commands.json" | cut -d'"' -f4 |
    grep "^$here/src/" | sort -u
}

# clang-tidy over src/ (.clang-tidy names the checks; any finding fails): each file with the
# posix build's commands, and with the win32 build's those only it compiles or that have a part
# of their own for it. clang finds the cross compiler's headers but not its C++ library's.
run_tidy() {
  local out=$BUILD_ROOT/clang-tidy.txt native win32 rc=0 inc=()
  log "clang-tidy over src/"
  native=$(tidy_sources native)
  win32=$( { comm -23 <(tidy_sources win32) <(printf '%s\n' "$native")
             tidy_sources win32 | xargs grep -l '_WIN32' || true; } | sort -u)
  mapfile -t inc < <(echo | i686-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
    sed -n '/^#include <...>/,/^End of/{s/^ \(.*\/c++.*\)/--extra-arg=-isystem\1/p}')
  {
    printf '%s\n' "$native" | xargs -P "$(jobs_n)" -n 1 clang-tidy -quiet -p "$BUILD_ROOT/native" ||
      rc=1
    printf '%s\n' "$win32" |
      xargs -P "$(jobs_n)" -n 1 clang-tidy -quiet -p "$BUILD_ROOT/win32" "${inc[@]}" || rc=1
  } >"$out" 2>/dev/null
  if [ "$rc" != 0 ]; then
    grep -E '(warning|error): ' "$out" | sort -u >&2
    log "clang-tidy found the above (all of it in $out)"
  fi
  return "$rc"
}

run_all_tests() {
  local rc=0 failed=()
  build_presets all
  run_tidy || { rc=1; failed+=(clang-tidy); }
  for p in native native-asan native-tsan; do
    ctest_preset "$p" || { rc=1; failed+=("$p"); }
  done
  package_for_tests || { rc=1; failed+=(package); }
  trap stop_wine EXIT
  start_wine
  unlocked ctest_preset win32 || { rc=1; failed+=(win32); }
  stop_wine
  trap - EXIT
  if [ "$rc" != 0 ]; then
    for p in "${failed[@]}"; do failure_tails "$p"; done
  fi
  for p in "${TEST_SUMMARY[@]}"; do log "$p"; done
  if [ "$rc" != 0 ]; then
    log "FAILED: ${failed[*]}"
  else
    log "all tests of both builds passed"
  fi
  return "$rc"
}

# ./run wine CMD...: runs CMD with the Wine environment of the tests (prefix, server, display);
# a CMD that is a .exe runs under Wine.
run_in_wine() {
  [ $# -gt 0 ] || die "wine: a command expected, e.g. build/win32/bin/zivedi-host.exe --help"
  case "${1,,}" in *.exe) set -- wine "$@" ;; esac
  trap stop_wine EXIT
  start_wine
  local rc=0
  unlocked "$@" || rc=$?
  stop_wine
  trap - EXIT
  return "$rc"
}

# ---- ./run package [--check] --------------------------------------------------------------
DIST_DIR=$here/dist

# One package run at a time: two would build into one tree and write one zip.
package_lock() {
  mkdir -p "$BUILD_ROOT"
  exec {PACKAGE_LOCK_FD}>"$BUILD_ROOT/.package.lock"
  flock -n "$PACKAGE_LOCK_FD" ||
    die "another ./run package is running (it holds $BUILD_ROOT/.package.lock)"
}

# The time the zip's entries carry: SOURCE_DATE_EPOCH, else the commit's.
package_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then echo "$SOURCE_DATE_EPOCH"; return; fi
  git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800
}

package_assemble() {  # BUILD_DIR DIST_DIR README [--unsigned]
  python3 "$here/scripts/package.py" assemble --build "$1" --dist "$2" --readme "$3" \
    --epoch "$(package_epoch)" "${@:4}"
}

# The two build settings from the environment of ./run package, or their defaults (-U: a value
# an earlier package left in the cache must not stay unseen).
package_settings() {
  local v
  for v in ZIVEDI_CONFIG_HOST ZIVEDI_STAT_HOST; do
    if [ -n "${!v:-}" ]; then printf '%s\n' "-D$v=${!v}"; else printf '%s\n' "-U$v"; fi
  done
}

# The commit, exported into FOLDER/src and built there on its own: what --check compares.
package_fresh_build() {  # FOLDER COMMIT
  local dir=$1 commit=$2 settings
  mapfile -t settings < <(package_settings)
  mkdir -p "$dir/src"
  git -C "$here" archive "$commit" | tar -x -C "$dir/src" || die "package: cannot export $commit"
  log "building the commit in $dir"
  if ! (cd "$dir/src" &&
        ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --preset win32-release -DZIVEDI_COMMIT="$commit" \
          "${settings[@]}" &&
        ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --build --preset win32-release -j "$(jobs_n)") \
      >"$dir/build.log" 2>&1; then
    tail -n 30 "$dir/build.log" >&2
    die "package: the build in $dir failed (its log: $dir/build.log)"
  fi
  package_assemble "$dir/src/build/win32-release" "$dir/dist" \
    "$dir/src/scripts/README-windows.txt" --unsigned >/dev/null || exit 1
}

# Builds the commit twice in two fresh folders of different names and compares the packages;
# the first becomes dist/'s. Unsigned: a signature would differ by design of the certificate.
package_check() {
  local commit top zips name
  commit=$(git -C "$here" rev-parse --short=10 HEAD) || die "package --check: not a git checkout"
  git -C "$here" diff --quiet HEAD -- ||
    log "checking commit $commit; uncommitted changes are not part of it"
  top=$(mktemp -d "${TMPDIR:-/tmp}/zivedi-check.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$top'" EXIT
  trap 'exit 130' INT TERM
  package_fresh_build "$top/a" "$commit"
  package_fresh_build "$top/second-build" "$commit"
  zips=("$top"/a/dist/*.zip)
  python3 "$here/scripts/package.py" compare "${zips[0]}" "$top"/second-build/dist/*.zip || exit 1
  name=$(basename "${zips[0]}")
  # Under a temporary name first: dist/ never holds half a zip.
  if ! { cp "${zips[0]}" "$DIST_DIR/.$name.tmp.$$" && mv "$DIST_DIR/.$name.tmp.$$" "$DIST_DIR/$name"; }; then
    rm -f "$DIST_DIR/.$name.tmp.$$"
    die "package: cannot write $DIST_DIR/$name"
  fi
  echo "$DIST_DIR/$name: $(stat -c %s "$DIST_DIR/$name") bytes, unsigned"
}

run_package() {
  local check=0
  case "${1:-}" in
    '') ;;
    --check) check=1 ;;
    *) die "package: unknown argument '$1' (--check, or nothing)" ;;
  esac
  package_lock
  if [ "$check" = 1 ]; then
    unset ZIVEDI_SIGN_PKCS12 ZIVEDI_SIGN_PASSWORD
    python3 "$here/scripts/package.py" preflight --dist "$DIST_DIR" || exit 1
    package_check
    return
  fi
  python3 "$here/scripts/package.py" preflight --dist "$DIST_DIR" || exit 1
  [ -n "${ZIVEDI_SIGN_PKCS12:-}" ] || log "no ZIVEDI_SIGN_PKCS12 and ZIVEDI_SIGN_PASSWORD: the package is not signed"
  local settings
  mapfile -t settings < <(package_settings)
  log "configuring win32-release"
  ZIVEDI_DEPS_WIN32=$DEPS_DIR cmake --preset win32-release "${settings[@]}" >/dev/null ||
    die "package: cmake --preset win32-release failed"
  build_preset win32-release
  package_assemble "$BUILD_ROOT/win32-release" "$DIST_DIR" "$here/scripts/README-windows.txt" ||
    exit 1
}

# ./run bench win32 [COUNT]: the soak of the packaged DLL under Wine (bench/wine/soak.sh), with
# the working tree's package, the tests' stand-in fwpuclnt.dll and the posix zivedi-server.
run_wine_soak() {
  (run_package) || exit 1
  build_preset win32 >/dev/null
  build_preset native >/dev/null
  local version
  version=$(sed -n 's/^#define ZIVEDI_VERSION "\(.*\)"$/\1/p' \
    "$BUILD_ROOT/win32-release/generated/zivedi_version.h")
  trap stop_wine EXIT
  start_wine
  local rc=0
  unlocked bash "$here/bench/wine/soak.sh" "$DIST_DIR/ZIVEDIDownload-$version-win32.zip" \
    "$BUILD_ROOT/win32/bin/fwpuclnt.dll" "$BUILD_ROOT/native/bin/zivedi-server" \
    "${1:-${ZIVEDI_BENCH_WINE_SOAK:-10000}}" || rc=$?
  stop_wine
  trap - EXIT
  return "$rc"
}

# ./run test: the package checked for reproducibility, then what the Wine end-to-end test runs.
# With uncommitted changes the check (of the commit) is left out: the package is the working
# tree's, of the version the win32 build has.
package_for_tests() {
  local rc=0 start=$SECONDS what
  export ZIVEDI_REQUIRE_PACKAGE=1
  if git -C "$here" diff --quiet HEAD -- 2>/dev/null; then
    what="checked for reproducibility"
    (run_package --check) || rc=$?
  else
    log "uncommitted changes: the package is the working tree's, not checked for reproducibility"
    what="made from the working tree, not checked"
    (run_package) || rc=$?
  fi
  [ "$rc" = 0 ] || what="FAILED"
  TEST_SUMMARY+=("$(printf 'package: %s, %d min %02d s' "$what" $(((SECONDS - start) / 60)) \
    $(((SECONDS - start) % 60)))")
  return "$rc"
}

# shellcheck source=scripts/demo.sh
. "$(dirname "${BASH_SOURCE[0]}")/demo.sh"

run_bench() {
  if [ "${1:-}" = win32 ]; then shift; run_wine_soak "$@"; return; fi
  build_preset native-release
  local b
  # Whatever a benchmark registers machine-wide stays in the build tree.
  export ZIVEDI_ROOT=${ZIVEDI_ROOT:-$BUILD_ROOT/native-release/run-root}
  for b in "$BUILD_ROOT"/native-release/bin/bench-*; do
    [ -x "$b" ] || continue
    log "$(basename "$b")"
    "$b" "$@"
  done
}

run_fuzz() {
  local secs=$1 f
  build_preset fuzz
  export ZIVEDI_ROOT=${ZIVEDI_ROOT:-$BUILD_ROOT/fuzz/run-root}
  for f in "$BUILD_ROOT"/fuzz/bin/fuzz-*; do
    [ -x "$f" ] || continue
    log "$(basename "$f") for ${secs}s"
    mkdir -p "$BUILD_ROOT/fuzz/corpus/$(basename "$f")"
    "$f" -max_total_time="$secs" "$BUILD_ROOT/fuzz/corpus/$(basename "$f")"
  done
}
