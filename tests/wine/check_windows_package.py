#!/usr/bin/env python3
"""Checks what a Windows user downloads: the portable zip and the installer.

Usage: check_windows_package.py --zip Z --installer I --version V --objdump OBJDUMP --work DIR
                                --window-probe PROBE

- the zip holds the two programs, the Qt and MinGW runtime DLLs and the Qt plugins, and Qt's Chinese
  catalogue, and nothing else; every program and DLL is stripped, and no DLL it needs is missing from
  the zip or Windows;
- the window carries the project's version in its version record;
- unzipped, under Wine in a prefix of its own (so that nothing but the zip's DLLs can be loaded):
  vpod-upload.exe tells its version, and the window shows itself on a virtual X display; in a zh_CN
  locale the box that Auto Update opens has Qt's own button in Chinese (read back by the window probe,
  PROBE, put beside the programs so that it finds the catalogues where the window does);
- the installer, run silently, puts the same files and an uninstaller in Program Files, a Start-menu
  entry and an entry in the list of installed programs; the uninstaller takes them all away again;
- the installer's PATH option (on unless /NOPATH) puts the install folder on the user's PATH once, of
  the kind it was, beside what was there; the uninstaller takes it off again;
- while vpod-upload.exe runs from the install folder, the installer and the uninstaller refuse with
  status 2 and change nothing;
- the uninstaller keeps the window's settings in HKCU unless given /REMOVESETTINGS.
"""

import argparse
import contextlib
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
TRANSLATIONS = {"translations/qtbase_zh_CN.qm"}
# What the window shows in Chinese: our catalogue's text, and Qt's own on the box's one button.
LINK_BOX_TEXT = "请用USB数据线连接飞行器USB接口与计算机的USB端口"
QT_OK_BUTTON = "确定"
SETTINGS_KEY = "HKCU\\Software\\Corvane\\Update Tool"
ENVIRONMENT_KEY = "HKCU\\Environment"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VPOD-Uploader"
# A user's PATH as Windows keeps it: unexpanded variables, hence REG_EXPAND_SZ.
USER_PATH = "C:\\tools;%USERPROFILE%\\bin"
# Where the refusal is tried: a folder whose name the uninstaller's _?= takes without quotes.
PLAIN_FOLDER = "C:\\V-POD"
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

    def run(self, args, capture=True, timeout=120, env=None):
        env = env or self.env
        if not capture:
            return subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
        return subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, encoding="utf-8", errors="replace", timeout=timeout)

    def query(self, key, value):
        """A registry value as (type, data); None when it is not there."""
        result = self.run(["reg", "query", key, "/v", value])
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = re.split(r" {4}", line.strip(), maxsplit=2)
            if len(parts) >= 2 and parts[0].lower() == value.lower():
                return parts[1], parts[2] if len(parts) == 3 else ""
        return None

    @contextlib.contextmanager
    def kept_up(self):
        """Keeps Wine's server and services up, so that each command in the block starts at once instead of
        starting them anew."""
        shell = subprocess.Popen(["wine", "cmd"], env=self.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            yield
        finally:
            shell.stdin.close()
            try:
                shell.wait(timeout=30)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env)

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)


def check_version_output(prefix, program, version):
    result = prefix.run([program, "--version"])
    check(result.returncode == 0 and version in result.stdout,
          "%s --version under Wine: status %d, output %r %r"
          % (program, result.returncode, result.stdout, result.stderr))


@contextlib.contextmanager
def virtual_display():
    display = ":%d" % (90 + os.getpid() % 100)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        yield display
    finally:
        xvfb.kill()
        xvfb.wait()


def check_window_shows(prefix, program, display):
    """Starts the window on the virtual X display and looks for it among the display's windows."""
    env = dict(prefix.env, DISPLAY=display)
    window = None
    try:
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


def check_qt_texts_in_chinese(prefix, folder, probe, display):
    """The window's start-up in a zh_CN locale, as the probe runs it from beside the programs: the box that
    Auto Update opens shows our Chinese text and Qt's Chinese button."""
    shutil.copy(probe, os.path.join(folder, "vpod-window-probe.exe"))
    env = dict(prefix.env, DISPLAY=display, LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8")
    for name in ("LANGUAGE", "LC_MESSAGES"):
        env.pop(name, None)
    # The window reads the file before it opens the box: it must be one it would take.
    firmware = prefix.drive_c("probe.firmware")
    with open(firmware, "wb") as f:
        f.write(bytes(256))
    try:
        result = prefix.run([os.path.join(folder, "vpod-window-probe.exe"), "link-box", "C:\\probe.firmware"],
                            env=env)
    finally:
        prefix.close()
        os.remove(os.path.join(folder, "vpod-window-probe.exe"))
        os.remove(firmware)
    values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    check(result.returncode == 0 and values.get("boxText") == LINK_BOX_TEXT,
          "the window's box in a zh_CN locale: status %d, %r %r" % (result.returncode, result.stdout, result.stderr))
    check(values.get("boxButton") == QT_OK_BUTTON,
          "Qt's own button is %r in a zh_CN locale, not %r: its catalogue was not loaded"
          % (values.get("boxButton"), QT_OK_BUTTON))


def install(prefix, installer, *options, expect=0):
    result = prefix.run([installer, "/S", *options])
    check(result.returncode == expect, "the installer %s: status %d, expected %d %s"
          % (" ".join(options), result.returncode, expect, result.stderr))


def uninstall(prefix, folder, target, *options):
    """Runs the uninstaller silently and waits for it to take the folder away."""
    prefix.run([folder + "\\uninstall.exe", "/S", *options])
    # The uninstaller runs on from a copy of itself: wait for it.
    deadline = time.monotonic() + 60
    while os.path.exists(target) and time.monotonic() < deadline:
        time.sleep(0.2)
    check(not os.path.exists(target), "the uninstaller left %s" % sorted(listing(target)))
    # It removes itself last; what it does before (the PATH, the settings) is done by then.


def user_path(prefix):
    return prefix.query(ENVIRONMENT_KEY, "Path")


def check_refusal_while_running(prefix, installer):
    """vpod-upload.exe waits for a device from the install folder: installing over it and uninstalling
    it are refused, and every file stays."""
    target = prefix.drive_c(PLAIN_FOLDER[3:])
    before = listing(target)
    with open(prefix.drive_c("refusal.firmware"), "wb") as f:
        f.write(bytes(256))
    running = subprocess.Popen(["wine", PLAIN_FOLDER + "\\vpod-upload.exe", "--wait", "90", "C:\\refusal.firmware"],
                               env=prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        # Its first line says it waits: it runs.
        check(running.stdout.readline() != b"", "vpod-upload.exe did not start from %s" % PLAIN_FOLDER)
        install(prefix, installer, "/D=" + PLAIN_FOLDER, expect=2)
        # In place (_?=), so that the status is the uninstaller's own and not that of its launcher.
        result = prefix.run([PLAIN_FOLDER + "\\uninstall.exe", "/S", "_?=" + PLAIN_FOLDER])
        check(result.returncode == 2, "the uninstaller did not refuse while vpod-upload.exe ran: status %d"
              % result.returncode)
        check(running.poll() is None, "vpod-upload.exe ended while the installer ran")
        check(listing(target) == before, "a refused run changed the install folder: %s" % sorted(listing(target)))
    finally:
        running.kill()
        running.wait()
        running.stdout.close()


def check_installer(prefix, installer, version):
    target = prefix.drive_c("Program Files", "V-POD Uploader")
    menu = prefix.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "V-POD Uploader")
    setting = ["reg", "add", SETTINGS_KEY, "/v", "recordFile", "/d", "C:\\records.csv", "/f"]
    path = ["reg", "add", ENVIRONMENT_KEY, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", USER_PATH, "/f"]
    check(prefix.run(setting).returncode == 0 and prefix.run(path).returncode == 0, "cannot set up the registry")

    install(prefix, installer, "/NOPATH")
    check(listing(target) == EXPECTED | TRANSLATIONS | {"uninstall.exe"}, "installed: %s" % sorted(listing(target)))
    check(os.path.isfile(os.path.join(menu, "V-POD Uploader.lnk")), "no Start-menu entry in %s" % menu)
    check(prefix.query(UNINSTALL_KEY, "DisplayVersion") == ("REG_SZ", version), "no entry among the installed programs")
    path = user_path(prefix)
    check(path == ("REG_EXPAND_SZ", USER_PATH), "/NOPATH changed the PATH: %r" % (path,))
    check_version_output(prefix, "C:\\Program Files\\V-POD Uploader\\vpod-upload.exe", version)
    uninstall(prefix, "C:\\Program Files\\V-POD Uploader", target)
    check(not os.path.exists(menu), "the uninstaller left the Start-menu entry")
    check(prefix.query(SETTINGS_KEY, "recordFile") is not None, "the uninstaller removed the settings unasked")

    # Twice, as an update runs it: the folder goes on the PATH once, behind what was there.
    plain = prefix.drive_c(PLAIN_FOLDER[3:])
    for _ in range(2):
        install(prefix, installer, "/D=" + PLAIN_FOLDER)
    path = user_path(prefix)
    check(path == ("REG_EXPAND_SZ", USER_PATH + ";" + PLAIN_FOLDER), "the PATH after installing with the PATH option: %r"
          % (path,))
    check_refusal_while_running(prefix, installer)
    uninstall(prefix, PLAIN_FOLDER, plain, "/REMOVESETTINGS")
    path = user_path(prefix)
    check(path == ("REG_EXPAND_SZ", USER_PATH), "the uninstaller left the PATH as %r" % (path,))
    check(prefix.query(SETTINGS_KEY, "recordFile") is None, "/REMOVESETTINGS left the settings")


def main():
    parser = argparse.ArgumentParser()
    for option in ("zip", "installer", "version", "objdump", "work", "window-probe"):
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
        with virtual_display() as display:
            check_window_shows(portable, os.path.join(unzipped, "vpod-uploader.exe"), display)
            check_qt_texts_in_chinese(portable, unzipped, opts.window_probe, display)

        installed = Prefix(os.path.join(opts.work, "wine-installed"))
        with installed.kept_up():
            check_installer(installed, opts.installer, opts.version)
        installed.close()
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    print("PASS: the zip and the installer of %s" % opts.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
