#!/usr/bin/env python3
"""Builds the Debian package from a built tree with cpack, into a temporary folder, and checks what it
holds: its control fields, its exact file list, that the programs, rule, desktop entry and icons are
what they should be, and what its postinst does with and without udev. With WEB_SITE (the built web page),
the package carries that site, file for file, under usr/share/vpod-uploader/web.
Usage: check_package.py CPACK CPACK_CONFIG SOURCE_DIR VERSION [WEB_SITE]"""

import glob
import os
import struct
import subprocess
import sys
import tempfile

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
PROGRAMS = ("vpod-uploader", "vpod-upload", "vpod-sim")
RULE = "usr/lib/udev/rules.d/60-vpod-uploader.rules"
DESKTOP = "usr/share/applications/vpod-uploader.desktop"
WEB = "usr/share/vpod-uploader/web/"


def icon_path(size):
    return "usr/share/icons/hicolor/%dx%d/apps/vpod-uploader.png" % (size, size)


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def png_header(path):
    """Width, height and colour type of a PNG file, or None when it is not one."""
    with open(path, "rb") as f:
        head = f.read(26)
    if len(head) < 26 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height = struct.unpack(">II", head[16:24])
    return width, height, head[25]


def check_control(c, deb, version):
    fields = {}
    for name in ("Package", "Version", "Section", "Maintainer", "Architecture", "Depends", "Recommends",
                 "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).rstrip("\n")
    c.expect(fields["Package"] == "vpod-uploader", "Package: %s" % fields["Package"])
    c.expect(fields["Version"] == version, "Version: %s, not %s" % (fields["Version"], version))
    c.expect(fields["Section"] == "electronics", "Section: %s" % fields["Section"])
    c.expect(fields["Maintainer"] == "Corvane <support@corvane.example>", "Maintainer: %s" % fields["Maintainer"])
    arch = run(["dpkg", "--print-architecture"]).strip()
    c.expect(fields["Architecture"] == arch, "Architecture: %s, not %s" % (fields["Architecture"], arch))
    # "a (>= 1) | b, c" -> {"a", "b", "c"}
    depends = {alt.split()[0] for dep in fields["Depends"].split(",") for alt in dep.split("|") if alt.strip()}
    for lib in ("libqt5serialport5", "libqt5core5a", "libqt5widgets5"):
        c.expect(lib in depends, "Depends lacks %s: %s" % (lib, fields["Depends"]))
    # The Chinese interface needs Qt's own catalogues and a font with the characters.
    recommends = [{alt.split()[0] for alt in dep.split("|") if alt.strip()} for dep in fields["Recommends"].split(",")]
    c.expect(any("qttranslations5-l10n" in dep for dep in recommends),
             "Recommends lacks qttranslations5-l10n: %s" % fields["Recommends"])
    c.expect(any("fonts-noto-cjk" in dep for dep in recommends),
             "Recommends lacks a Chinese font: %s" % fields["Recommends"])
    # Records to a database go through a driver that Qt loads by name, which no library dependency shows.
    c.expect(any("libqt5sql5-psql" in dep for dep in recommends),
             "Recommends lacks libqt5sql5-psql: %s" % fields["Recommends"])
    summary, _, body = fields["Description"].partition("\n")
    c.expect(summary.strip() and body.strip(), "Description needs a summary and a long text: %r" % fields["Description"])


def site_files(site):
    if not site:
        return []
    return sorted(os.path.relpath(os.path.join(folder, name), site)
                  for folder, _, names in os.walk(site) for name in names)


def check_contents(c, deb, source_dir, root, site):
    entries = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        parts = line.split(None, 5)
        path = parts[5].split(" -> ")[0].lstrip("./")
        if not parts[0].startswith("d"):
            entries[path] = (parts[0], parts[1])
    expected = {"usr/bin/" + p for p in PROGRAMS} | {RULE, DESKTOP} | {icon_path(s) for s in ICON_SIZES}
    expected |= {WEB + f for f in site_files(site)}
    c.expect(set(entries) == expected,
             "files missing: %s; files not expected: %s" % (sorted(expected - set(entries)), sorted(set(entries) - expected)))
    for path, (mode, owner) in entries.items():
        want = "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--"
        c.expect(mode == want and owner == "root/root", "%s is %s %s, not %s root/root" % (path, mode, owner, want))

    run(["dpkg-deb", "-x", deb, root])
    for program in PROGRAMS:
        path = os.path.join(root, "usr/bin", program)
        if c.expect(os.path.isfile(path), "%s missing" % program):
            with open(path, "rb") as f:
                c.expect(f.read(4) == b"\x7fELF", "%s is not an ELF program" % program)
    for packaged, source in ((RULE, "packaging/linux/60-vpod-uploader.rules"),
                             (DESKTOP, "packaging/linux/vpod-uploader.desktop")):
        path = os.path.join(root, packaged)
        if c.expect(os.path.isfile(path), "%s missing" % packaged):
            with open(path, "rb") as a, open(os.path.join(source_dir, source), "rb") as b:
                c.expect(a.read() == b.read(), "%s differs from %s" % (packaged, source))
    for name in site_files(site):
        path = os.path.join(root, WEB + name)
        if c.expect(os.path.isfile(path), "%s missing" % (WEB + name)):
            with open(path, "rb") as a, open(os.path.join(site, name), "rb") as b:
                c.expect(a.read() == b.read(), "%s differs from the built site" % (WEB + name))
    if site:
        c.expect(WEB + "index.html" in entries and WEB + "engine.wasm" in entries, "the web page is incomplete")
    for size in ICON_SIZES:
        path = os.path.join(root, icon_path(size))
        header = png_header(path) if os.path.isfile(path) else None
        # Colour type 6: RGB with alpha, so that the icon keeps its transparent corners.
        c.expect(header == (size, size, 6), "%s: PNG header %s, not %dx%d RGBA" % (icon_path(size), header, size, size))

    desktop = os.path.join(root, DESKTOP)
    if os.path.isfile(desktop):
        with open(desktop, encoding="utf-8") as f:
            keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        c.expect(keys.get("Exec") in PROGRAMS and "usr/bin/" + keys.get("Exec") in entries,
                 "the desktop entry starts %r, which the package does not hold" % keys.get("Exec"))
        c.expect(keys.get("Icon") == "vpod-uploader", "the desktop entry names the icon %r" % keys.get("Icon"))


def check_postinst(c, deb, work):
    control = os.path.join(work, "control")
    run(["dpkg-deb", "-e", deb, control])
    postinst = os.path.join(control, "postinst")
    if not c.expect(os.access(postinst, os.X_OK), "postinst missing or not executable"):
        return
    log = os.path.join(work, "udevadm.log")
    cases = [
        # (action, udevadm present, the udevadm command that fails, calls expected)
        ("configure", True, None, ["control --reload-rules", "trigger --subsystem-match=tty"]),
        # No udev daemon (a container, a chroot): the installation still succeeds.
        ("configure", True, "control", ["control --reload-rules"]),
        ("configure", True, "trigger", ["control --reload-rules", "trigger --subsystem-match=tty"]),
        ("configure", False, None, []),
        ("abort-upgrade", True, None, []),
    ]
    for action, present, failing, calls in cases:
        bin_dir = tempfile.mkdtemp(dir=work)
        if os.path.exists(log):
            os.remove(log)
        if present:
            fake = os.path.join(bin_dir, "udevadm")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "$*" >> %s\n[ "$1" != "%s" ]\n' % (log, failing))
            os.chmod(fake, 0o755)
        result = subprocess.run(["/bin/sh", postinst, action], env={"PATH": bin_dir}, capture_output=True, text=True)
        seen = open(log).read().splitlines() if os.path.exists(log) else []
        c.expect(result.returncode == 0 and seen == calls,
                 "postinst %s with udevadm %s, failing %s: status %d, calls %s, not 0 and %s (%s)"
                 % (action, "present" if present else "absent", failing, result.returncode, seen, calls, result.stderr))


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    cpack, config, source_dir, version = sys.argv[1:5]
    site = sys.argv[5] if len(sys.argv) == 6 else None
    c = Checker()
    with tempfile.TemporaryDirectory(prefix="vpod-package-") as work:
        out = os.path.join(work, "out")
        built = subprocess.run([cpack, "-G", "DEB", "--config", config, "-B", out], capture_output=True, text=True)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if built.returncode != 0 or len(debs) != 1:
            sys.exit("cpack failed or made %d packages:\n%s%s" % (len(debs), built.stdout, built.stderr))
        deb = debs[0]
        c.expect(os.path.basename(deb).startswith("vpod-uploader_%s_" % version), "package file %s" % deb)
        check_control(c, deb, version)
        check_contents(c, deb, source_dir, os.path.join(work, "root"), site)
        check_postinst(c, deb, work)
    for failure in c.failures:
        print("FAIL:", failure)
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
