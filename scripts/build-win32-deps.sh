#!/usr/bin/env bash
# Cross-builds expat (from Debian's source package, the version the posix build links) and
# GoogleTest (from /usr/src/googletest) as static i686 libraries into PREFIX. Cached: a stamp
# per library records what was built, and nothing is redone while it matches.
set -euo pipefail
deps=${1:?usage: build-win32-deps.sh DEPS_DIR}
mkdir -p "$deps" && deps=$(cd "$deps" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=$deps/prefix
src=$deps/src
mkdir -p "$prefix" "$src"
toolchain=$here/cmake/toolchain-mingw-i686.cmake
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf '== %s\n' "$*" >&2; }

# The binary package's version names the source we need.
expat_ver=$(dpkg-query -W -f='${source:Version}' libexpat1-dev)
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
tc_sum=$(cat "$toolchain" "${BASH_SOURCE[0]}" | sha256sum | cut -c1-16)

# One builder at a time; a second one waits and then finds the stamps in place.
exec {lock_fd}>"$deps/.lock"
flock "$lock_fd"

stamp_ok() { [ -f "$deps/$1.stamp" ] && [ "$(cat "$deps/$1.stamp")" = "$2" ]; }

if ! stamp_ok expat "$expat_ver $tc_sum"; then
  log "cross-building expat $expat_ver"
  rm -rf "$src/expat"
  mkdir -p "$src/expat"
  (
    cd "$src/expat"
    # The installed revision first; a mirror may lack it (security sources often are), then the
    # newest revision of the same upstream version that can be fetched.
    upstream=${expat_ver%%-*}
    got=
    for v in "$expat_ver" $(apt-cache showsrc expat 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru); do
      [ "${v%%-*}" = "$upstream" ] || continue
      if apt-get source --download-only "expat=$v" >/dev/null 2>&1; then got=$v; break; fi
    done
    [ -n "$got" ] || { echo "no source package of expat $upstream could be fetched" >&2; exit 1; }
    [ "$got" = "$expat_ver" ] || log "expat source $got (installed binary: $expat_ver; same upstream $upstream)"
    echo "$got" >"$src/expat/revision"
    dsc=$(ls ./*.dsc | head -n 1)
    dpkg-source -x "$dsc" tree >/dev/null 2>&1
  )
  tree=$src/expat/tree
  [ -d "$tree/expat" ] && tree=$tree/expat
  # Debian's patches test "#if XML_DTD == 1" while the CMake build defines the two empty.
  sed -i -e 's/^#cmakedefine XML_DTD$/#define XML_DTD 1/' \
         -e 's/^#cmakedefine XML_NS$/#define XML_NS 1/' \
         -e 's/^#cmakedefine XML_DTD *@XML_DTD@.*/#define XML_DTD 1/' \
         -e 's/^#cmakedefine XML_NS *@XML_NS@.*/#define XML_NS 1/' \
         "$tree/expat_config.h.cmake"
  grep -q '^#define XML_DTD 1' "$tree/expat_config.h.cmake" ||
    { echo "expat_config.h.cmake: XML_DTD line not found" >&2; exit 1; }
  cmake -S "$tree" -B "$src/expat/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF >/dev/null
  cmake --build "$src/expat/build" -j "$jobs" >/dev/null
  cmake --install "$src/expat/build" >/dev/null
  echo "$expat_ver $tc_sum" >"$deps/expat.stamp"
fi

if ! stamp_ok gtest "$gtest_ver $tc_sum"; then
  log "cross-building GoogleTest $gtest_ver"
  rm -rf "$src/gtest-build"
  cmake -S /usr/src/googletest -B "$src/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$src/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$src/gtest-build" >/dev/null
  echo "$gtest_ver $tc_sum" >"$deps/gtest.stamp"
fi
