#!/usr/bin/env python3
"""Checks what a Windows user downloads: the portable zip and the installer.

Usage: check_windows_package.py --zip Z --installer I --version V --objdump OBJDUMP --work DIR

- the zip holds the two programs, the Qt and MinGW runtime DLLs and the Qt plugins, and nothing else;
  every program and DLL is stripped, and no DLL it needs is missing from the zip or Windows;
- the window carries the project's version in its version record;
- unzipped, under Wine in a prefix of its own (so that nothing but the zip's DLLs can be loaded):
  vpod-upload.exe tells its version, and the window shows itself on a virtual X display;
- the installer, run silently, puts the same files and an uninstaller in Program Files, a Start-menu
  entry and an entry in the list of installed programs; the uninstaller takes them all away again.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

PROGRAMS = {"vpod-uploader.exe", "vpod-upload.exe"}
EXPECTED = PROGRAMS | {
    "Qt5Core.dll", "Qt5Gui.dll", "Qt5Widgets.dll",
    "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll",
    "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "imageformats/qico.dll",
}
# Qt's own Chinese texts, which are no programs.
TRANSLATIONS = {"translations/qt_zh_CN.qm", "translations/qtbase_zh_CN.qm"}
# What a Windows 10 or 11 installation brings; anything else a binary imports must be in the package.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "comdlg32.dll", "setupapi.dll", "msvcrt.dll", "ws2_32.dll", "winmm.dll", "version.dll", "netapi32.dll",
    "userenv.dll", "imm32.dll", "dwmapi.dll", "uxtheme.dll", "shlwapi.dll", "mpr.dll", "wtsapi32.dll",
    "d3d9.dll", "dxgi.dll", "d3d11.dll", "opengl32.dll", "winspool.drv", "comctl32.dll", "cfgmgr32.dll",
    "bcrypt.dll", "crypt32.dll", "secur32.dll", "iphlpapi.dll", "dnsapi.dll", "shcore.dll", "authz.dll",
}
WINDOW_TITLE = "V-POD Uploader"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def product_version(path):
    """The ProductVersion string of a program's version record."""
    data = open(path, "rb").read()
    key = "ProductVersion".encode("utf-16-le") + b"\0\0"
    at = data.find(key)
    check(at >= 0, "%s has no version record" % os.path.basename(path))
    at += len(key)
    at += (4 - at % 4) % 4  # the value starts on a 32-bit boundary
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def check_binaries(folder, objdump):
    for relative in sorted(EXPECTED):
        path = os.path.join(folder, relative)
        headers = subprocess.run([objdump, "-h", "-p", path], capture_output=True, text=True, check=True).stdout
        check(".debug_" not in headers, "%s is not stripped" % relative)
        for dll in re.findall(r"DLL Name:\s*(\S+)", headers):
            present = any(dll.lower() == os.path.basename(e).lower() for e in EXPECTED)
            check(present or dll.lower() in SYSTEM_DLLS or dll.lower().startswith("api-ms-win-"),
                  "%s needs %s, which is neither in the package nor part of Windows" % (relative, dll))


def listing(folder):
    found = set()
    for base, _, files in os.walk(folder):
        for f in files:
            found.add(os.path.relpath(os.path.join(base, f), folder).replace(os.sep, "/"))
    return found


class Prefix:
    """A Wine prefix of its own, with nothing on its DLL path."""

    def __init__(self, path):
        shutil.rmtree(path, ignore_errors=True)
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("WINEPATH", None)
        self.path = path
        # Wine's services keep the output of the program that started them: started here, on nothing.
        self.run(["wineboot", "-i"], capture=False)

    def run(self, args, capture=True, timeout=120):
        if not capture:
            return subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
        return subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def settle(self):
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env)

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)


def check_version_output(prefix, program, version):
    result = prefix.run([program, "--version"])
    check(result.returncode == 0 and version in result.stdout,
          "%s --version under Wine: status %d, output %r %r"
          % (program, result.returncode, result.stdout, result.stderr))


def check_window_shows(prefix, program):
    """Starts the window on a virtual X display and looks for it among the display's windows."""
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(prefix.env, DISPLAY=display)
    window = None
    try:
        time.sleep(1)
        window = subprocess.Popen(["wine", program], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        titles = ""
        while time.monotonic() < deadline:
            titles = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True,
                                    text=True).stdout
            if '"%s"' % WINDOW_TITLE in titles:
                break
            check(window.poll() is None, "the window program ended at once (status %s)" % window.returncode)
            time.sleep(0.5)
        check('"%s"' % WINDOW_TITLE in titles, "no window titled %r appeared; the display shows:\n%s"
              % (WINDOW_TITLE, "\n".join(l for l in titles.splitlines() if '"' in l)))
    finally:
        if window and window.poll() is None:
            window.kill()
        prefix.close()
        xvfb.kill()
        xvfb.wait()


def main():
    parser = argparse.ArgumentParser()
    for option in ("zip", "installer", "version", "objdump", "work"):
        parser.add_argument("--" + option, required=True)
    opts = parser.parse_args()
    shutil.rmtree(opts.work, ignore_errors=True)
    os.makedirs(opts.work)
    try:
        with zipfile.ZipFile(opts.zip) as archive:
            names = [n for n in archive.namelist() if not n.endswith("/")]
            top = {n.split("/", 1)[0] for n in names}
            check(len(top) == 1, "the zip should hold one folder, holds %s" % sorted(top))
            root = top.pop()
            check(root.endswith(opts.version + "-windows-x64"), "the zip's folder %s lacks the version" % root)
            inside = {n.split("/", 1)[1] for n in names}
            wanted = EXPECTED | TRANSLATIONS
            check(inside == wanted, "the zip holds %s; missing %s, unexpected %s"
                  % (sorted(inside), sorted(wanted - inside), sorted(inside - wanted)))
            archive.extractall(opts.work)
        unzipped = os.path.join(opts.work, root)
        check_binaries(unzipped, opts.objdump)
        # The window's version record is what Explorer shows; vpod-upload.exe tells its version itself.
        found = product_version(os.path.join(unzipped, "vpod-uploader.exe"))
        check(found.split(".")[:3] == opts.version.split("."),
              "vpod-uploader.exe carries version %s, the project is %s" % (found, opts.version))

        portable = Prefix(os.path.join(opts.work, "wine-portable"))
        check_version_output(portable, os.path.join(unzipped, "vpod-upload.exe"), opts.version)
        check_window_shows(portable, os.path.join(unzipped, "vpod-uploader.exe"))

        installed = Prefix(os.path.join(opts.work, "wine-installed"))
        result = installed.run([opts.installer, "/S"])
        installed.settle()
        check(result.returncode == 0, "the installer failed: %d %s" % (result.returncode, result.stderr))
        target = installed.drive_c("Program Files", "V-POD Uploader")
        check(listing(target) == EXPECTED | TRANSLATIONS | {"uninstall.exe"}, "installed: %s" % sorted(listing(target)))
        menu = installed.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "V-POD Uploader")
        check(os.path.isfile(os.path.join(menu, "V-POD Uploader.lnk")), "no Start-menu entry in %s" % menu)
        registry = open(os.path.join(installed.path, "system.reg"), encoding="utf-8", errors="replace").read()
        check('"DisplayVersion"="%s"' % opts.version in registry, "no entry among the installed programs")
        check_version_output(installed, "C:\\Program Files\\V-POD Uploader\\vpod-upload.exe", opts.version)

        installed.run(["C:\\Program Files\\V-POD Uploader\\uninstall.exe", "/S"])
        # The uninstaller runs on from a copy of itself: wait for it.
        deadline = time.monotonic() + 60
        while os.path.exists(target) and time.monotonic() < deadline:
            installed.settle()
            time.sleep(0.5)
        check(not os.path.exists(target), "the uninstaller left %s" % sorted(listing(target)))
        check(not os.path.exists(menu), "the uninstaller left the Start-menu entry")
        installed.close()
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    print("PASS: the zip and the installer of %s" % opts.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
