#!/usr/bin/env python3
"""The win32 package: what ./run package calls once the build is done.

  package.py preflight --dist DIR          fails at once on what would fail later
  package.py assemble --build DIR --dist DIR --readme FILE --epoch N [--unsigned]
  package.py compare ZIP ZIP               names the first file that differs

Each binary is stripped, its debug information kept in NAME.debug beside it and tied to it by a
.gnu_debuglink; with ZIVEDI_SIGN_PKCS12 and ZIVEDI_SIGN_PASSWORD set, every .dll and .exe is
signed (Authenticode, SHA-256) before SHA256SUMS is made. The zip holds its entries in name
order, each with the commit's time and one set of attributes, so that one commit gives one zip.
Every failure is one line "package: what" on standard error and exit code 1; the zip is written
under a temporary name and renamed, so a failed run leaves none.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

OBJCOPY = "i686-w64-mingw32-objcopy"
# The shipped module's size limit, stripped (and signed).
MAX_DLL_BYTES = 2 * 1024 * 1024
# Every subprocess is bounded: a signing tool that waits for a password never returns.
TOOL_TIMEOUT_S = 120
ZIP_PREFIX = "ZIVEDIDownload-"
ZIP_SUFFIX = "-win32.zip"


class Failure(Exception):
    pass


def run(args, what):
    try:
        done = subprocess.run(args, capture_output=True, text=True,
                              timeout=TOOL_TIMEOUT_S)
    except FileNotFoundError:
        raise Failure(f"{what}: {args[0]} is not installed (./run setup installs it)")
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: {args[0]} did not finish within {TOOL_TIMEOUT_S} s")
    if done.returncode != 0:
        said = (done.stderr.strip() or done.stdout.strip()).splitlines()
        raise Failure(f"{what}: {said[-1] if said else 'exit code %d' % done.returncode}")
    return done.stdout


def signing_inputs():
    """(pkcs12 path, password) when signing is asked for, None when not."""
    pkcs12 = os.environ.get("ZIVEDI_SIGN_PKCS12")
    password = os.environ.get("ZIVEDI_SIGN_PASSWORD")
    if pkcs12 is None and password is None:
        return None
    if pkcs12 is None or password is None:
        raise Failure("signing needs both ZIVEDI_SIGN_PKCS12 and ZIVEDI_SIGN_PASSWORD; "
                      f"only {'ZIVEDI_SIGN_PKCS12' if pkcs12 is not None else 'ZIVEDI_SIGN_PASSWORD'} is set")
    return pkcs12, password


def check_certificate(pkcs12, password):
    if not os.path.isfile(pkcs12):
        raise Failure(f"ZIVEDI_SIGN_PKCS12: {pkcs12} is not a file")
    env = dict(os.environ, ZIVEDI_SIGN_PASSWORD=password)
    done = subprocess.run(["openssl", "pkcs12", "-in", pkcs12, "-passin", "env:ZIVEDI_SIGN_PASSWORD",
                           "-nokeys", "-clcerts"], capture_output=True, text=True, env=env,
                          timeout=TOOL_TIMEOUT_S)
    if done.returncode != 0 or "BEGIN CERTIFICATE" not in done.stdout:
        raise Failure(f"ZIVEDI_SIGN_PKCS12: {pkcs12} cannot be opened with ZIVEDI_SIGN_PASSWORD "
                      "(wrong password, or not a PKCS#12 file)")
    usage = subprocess.run(["openssl", "x509", "-noout", "-ext", "extendedKeyUsage"],
                           input=done.stdout, capture_output=True, text=True,
                           timeout=TOOL_TIMEOUT_S).stdout
    if "Code Signing" not in usage:
        raise Failure(f"ZIVEDI_SIGN_PKCS12: the certificate in {pkcs12} is not for code signing "
                      "(its extended key usage lacks codeSigning)")


def check_dist(dist):
    """dist exists (made if need be) and takes a new file: root passes every mode check, so
    only a real write tells."""
    try:
        os.makedirs(dist, exist_ok=True)
        fd, probe = tempfile.mkstemp(prefix=".probe.", dir=dist)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise Failure(f"{dist} is not writable: {e.strerror}")


def preflight(args):
    check_dist(args.dist)
    signing = signing_inputs()
    if signing:
        check_certificate(*signing)
        if not shutil.which("osslsigncode"):
            raise Failure("signing: osslsigncode is not installed (./run setup installs it)")


def version_of(build):
    header = os.path.join(build, "generated", "zivedi_version.h")
    with open(header) as f:
        m = re.search(r'#define ZIVEDI_VERSION "([^"]+)"', f.read())
    if not m:
        raise Failure(f"{header} names no version")
    return m.group(1)


def strip_with_debuglink(path):
    debug = path + ".debug"
    run([OBJCOPY, "--only-keep-debug", path, debug], f"keeping the debug information of {path}")
    run([OBJCOPY, "--strip-all", path], f"stripping {path}")
    # The link names the file alone, beside the binary, with its CRC.
    here = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        run([OBJCOPY, "--add-gnu-debuglink=" + os.path.basename(debug), os.path.basename(path)],
            f"linking {path} to its debug file")
    finally:
        os.chdir(here)


def sign(paths, pkcs12, password, epoch):
    # The password goes through a file only this user may read, never on a command line that
    # others may list.
    with tempfile.TemporaryDirectory(prefix="zivedi-sign.") as private:
        passfile = os.path.join(private, "password")
        with open(os.open(passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(password)
        for path in paths:
            signed = path + ".signed"
            run(["osslsigncode", "sign", "-pkcs12", pkcs12, "-readpass", passfile,
                 "-h", "sha256", "-n", "ZIVEDIDownload",
                 "-in", path, "-out", signed], f"signing {os.path.basename(path)}")
            os.replace(signed, path)


def write_zip(stage, names, out, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip's time starts in 1980
    tmp = out + f".tmp.{os.getpid()}"
    try:
        with zipfile.ZipFile(tmp, "w") as z:
            for name in names:
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                with open(os.path.join(stage, name), "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)
        os.replace(tmp, out)
    except OSError as e:
        raise Failure(f"writing {out}: {e.strerror}")
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def assemble(args):
    signing = None if args.unsigned else signing_inputs()
    if signing:
        check_certificate(*signing)
    check_dist(args.dist)
    version = version_of(args.build)
    with open(os.path.join(args.build, "shipped.txt")) as f:
        shipped = [line.strip() for line in f if line.strip()]
    out = os.path.join(args.dist, f"{ZIP_PREFIX}{version}{ZIP_SUFFIX}")
    # objcopy writes this time, not the current one, into each PE header it rewrites.
    os.environ["SOURCE_DATE_EPOCH"] = str(args.epoch)
    with tempfile.TemporaryDirectory(prefix="zivedi-package.") as stage:
        names = []
        for name in shipped:
            src = os.path.join(args.build, "bin", name)
            if not os.path.isfile(src):
                raise Failure(f"{src} was not built")
            shutil.copyfile(src, os.path.join(stage, name))
            strip_with_debuglink(os.path.join(stage, name))
            names += [name, name + ".debug"]
        dll = os.path.join(stage, "ZIVEDIDownload.dll")
        if os.path.getsize(dll) > MAX_DLL_BYTES:
            raise Failure(f"ZIVEDIDownload.dll is {os.path.getsize(dll)} bytes stripped, "
                          f"above the limit of {MAX_DLL_BYTES}")
        if signing:
            sign([os.path.join(stage, n) for n in shipped], signing[0], signing[1], args.epoch)
        with open(args.readme, "rb") as f:
            text = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        with open(os.path.join(stage, "README-windows.txt"), "wb") as f:
            f.write(text)
        names.append("README-windows.txt")
        names.sort()
        sums = []
        for name in names:
            with open(os.path.join(stage, name), "rb") as f:
                sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
        with open(os.path.join(stage, "SHA256SUMS"), "w", newline="\n") as f:
            f.writelines(sums)
        names.append("SHA256SUMS")
        write_zip(stage, sorted(names), out, args.epoch)
        dll_bytes = os.path.getsize(dll)
    print(f"{out}: {os.path.getsize(out)} bytes, {'signed' if signing else 'unsigned'}, "
          f"ZIVEDIDownload.dll {dll_bytes} bytes")
    hosts = cache_values(args.build, ["ZIVEDI_CONFIG_HOST", "ZIVEDI_STAT_HOST"])
    print(f"configuration host {hosts.get('ZIVEDI_CONFIG_HOST', '?')}, "
          f"statistics host {hosts.get('ZIVEDI_STAT_HOST', '?')}")


def cache_values(build, names):
    values = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in names and "=" in rest:
                    values[name] = rest.split("=", 1)[1].strip()
    except OSError:
        pass
    return values


def compare(args):
    """Exit 0 when both zips are byte-identical; else one line naming the first difference."""
    with zipfile.ZipFile(args.first) as a, zipfile.ZipFile(args.second) as b:
        names_a, names_b = a.namelist(), b.namelist()
        if names_a != names_b:
            raise Failure(f"the packages hold different files: {names_a} and {names_b}")
        # The sums last: they differ whenever a file does, and say less.
        differ = [n for n in sorted(names_a, key=lambda n: n == "SHA256SUMS")
                  if a.read(n) != b.read(n)]
        if differ:
            more = f" (and {len(differ) - 1} more: {', '.join(differ[1:])})" if len(differ) > 1 else ""
            raise Failure(f"not reproducible: {differ[0]} differs between {args.first} and "
                          f"{args.second}{more}")
    with open(args.first, "rb") as f1, open(args.second, "rb") as f2:
        if f1.read() != f2.read():
            raise Failure(f"not reproducible: the files inside are equal, the zip "
                          f"{os.path.basename(args.first)} itself differs")
    print(f"reproducible: {os.path.basename(args.first)} is byte-identical in both builds")


def main():
    p = argparse.ArgumentParser(prog="package.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    pre = sub.add_parser("preflight")
    pre.add_argument("--dist", required=True)
    asm = sub.add_parser("assemble")
    asm.add_argument("--build", required=True)
    asm.add_argument("--dist", required=True)
    asm.add_argument("--readme", required=True)
    asm.add_argument("--epoch", type=int, required=True)
    asm.add_argument("--unsigned", action="store_true")
    cmp_ = sub.add_parser("compare")
    cmp_.add_argument("first")
    cmp_.add_argument("second")
    args = p.parse_args()
    try:
        {"preflight": preflight, "assemble": assemble, "compare": compare}[args.cmd](args)
    except Failure as e:
        print(f"package: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
