#!/usr/bin/env bash
# The package of this win32 build, signed with a throwaway code-signing certificate, and the
# inputs that must stop it at once. package_test.sh PACKAGE_PY BUILD_DIR README
set -u
package_py=$1 build=$2 readme=$3
. "$(dirname "$0")/../common/e2e.sh"
e2e_begin native
for tool in openssl osslsigncode unzip sha256sum; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (./run setup)"; exit 77; }
done

# make_cert NAME USAGE PASSWORD: a self-signed certificate for USAGE in $work/NAME.p12.
make_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 2 \
    -subj "/CN=zivedi throwaway $1" -addext "extendedKeyUsage=$2" \
    -addext "keyUsage=digitalSignature" >/dev/null 2>&1 || fail "openssl req for $1"
  openssl pkcs12 -export -inkey "$work/$1.key" -in "$work/$1.pem" -out "$work/$1.p12" \
    -passout "pass:$3" || fail "openssl pkcs12 for $1"
}
make_cert signer codeSigning 'pass word'
make_cert server serverAuth secret

assemble() {  # DIST, then the signing variables in the environment
  python3 "$package_py" assemble --build "$build" --dist "$1" --readme "$readme" --epoch 1767000000
}

# 1. Signed: every binary verifies against the certificate, a copy with one byte changed does
#    not, and the sums hold for every other file.
ZIVEDI_SIGN_PKCS12=$work/signer.p12 ZIVEDI_SIGN_PASSWORD='pass word' assemble "$work/dist" \
  >"$work/signed.out.txt" 2>&1 || fail "the signed package was not made"
zips=("$work"/dist/ZIVEDIDownload-*-win32.zip)
[ -f "${zips[0]}" ] || fail "no zip in $work/dist"
grep -qF "${zips[0]}: " "$work/signed.out.txt" || fail "the command did not say where the zip is"
mkdir "$work/unpacked"
unzip -q "${zips[0]}" -d "$work/unpacked" || fail "unzip"
version=$(sed -n 's/^#define ZIVEDI_VERSION "\(.*\)"$/\1/p' "$build/generated/zivedi_version.h")
[ "${zips[0]}" = "$work/dist/ZIVEDIDownload-$version-win32.zip" ] ||
  fail "the zip is not named for version $version: ${zips[0]}"
signed=0
while read -r name; do
  f=$work/unpacked/$name
  # The version resource, as UTF-16 strings.
  resource=$(strings -el "$f")
  for want in "$version" ZIVEDIDownload "$name" "${name%.*}"; do
    grep -qxF -- "$want" <<<"$resource" || fail "$name: its version resource lacks '$want'"
  done
  osslsigncode verify -CAfile "$work/signer.pem" -in "$f" >"$work/verify.txt" 2>&1 ||
    fail "osslsigncode refused $name: $(tail -3 "$work/verify.txt")"
  grep -q "Message digest algorithm  : SHA256" "$work/verify.txt" || fail "$name is not signed with SHA-256"
  cp "$f" "$work/changed"
  printf '\x5a' | dd of="$work/changed" bs=1 seek=$(( $(stat -c %s "$f") / 3 )) conv=notrunc 2>/dev/null
  cmp -s "$f" "$work/changed" && fail "the byte of $name was not changed"
  osslsigncode verify -CAfile "$work/signer.pem" -in "$work/changed" >/dev/null 2>&1 &&
    fail "osslsigncode accepted $name with one byte changed"
  i686-w64-mingw32-objdump -h "$f" | grep -q '\.gnu_debuglink' || fail "$name has no .gnu_debuglink"
  i686-w64-mingw32-objdump -h "$f" | grep -q '\.debug_info' && fail "$name is not stripped"
  [ -s "$f.debug" ] || fail "$name has no $name.debug beside it"
  signed=$((signed + 1))
done <"$build/shipped.txt"
[ "$signed" -ge 7 ] || fail "only $signed shipped files were checked"
(cd "$work/unpacked" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not hold"
[ "$(find "$work/unpacked" -type f ! -name SHA256SUMS | wc -l)" = "$(wc -l <"$work/unpacked/SHA256SUMS")" ] ||
  fail "SHA256SUMS does not cover every other file"

# 2. Inputs that fail at once: one line that says what, and no zip, whole or partial.
touch "$work/dist-is-a-file"
bad_cases=(
  "wrong password|$work/signer.p12|wrong|$work/d1|wrong password"
  "no such certificate|$work/missing.p12|x|$work/d2|is not a file"
  "not for code signing|$work/server.p12|secret|$work/d3|not for code signing"
  "dist not writable|$work/signer.p12|pass word|$work/dist-is-a-file/d|is not writable"
)
for c in "${bad_cases[@]}"; do
  IFS='|' read -r what p12 password dist expect <<<"$c"
  rc=0
  ZIVEDI_SIGN_PKCS12=$p12 ZIVEDI_SIGN_PASSWORD=$password assemble "$dist" \
    >"$work/bad.out" 2>"$work/bad.err" || rc=$?
  [ "$rc" = 1 ] || fail "$what: exit code $rc, expected 1"
  [ "$(wc -l <"$work/bad.err")" = 1 ] || fail "$what: not one line: $(cat "$work/bad.err")"
  grep -qF "$expect" "$work/bad.err" || fail "$what: the line does not say '$expect': $(cat "$work/bad.err")"
  [ -z "$(find "$work" -path "$dist*" -name '*.zip*' 2>/dev/null)" ] || fail "$what: a zip was left"
done
rc=0
ZIVEDI_SIGN_PASSWORD=x assemble "$work/d4" >/dev/null 2>"$work/bad.err" || rc=$?
[ "$rc" = 1 ] && grep -qF "needs both" "$work/bad.err" || fail "a password without a certificate was not refused"
echo "package: signed, verified, and every bad input refused"
