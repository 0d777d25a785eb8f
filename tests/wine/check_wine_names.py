#!/usr/bin/env python3
"""A firmware file with a Chinese name, given to vpod-upload.exe on its command line, under Wine against
the Linux simulated flight controller.

Usage: check_wine_names.py CASE --wine-run W --prefix WINEPREFIX --sim S --upload EXE --work DIR

CASE is one of:
  pipe     in an English and a Chinese Windows (ANSI code pages 1252 and 936), with pipes for stdout
           and stderr: the file opens and is written, and the --json object on stdout, the messages on
           stderr and the line in the record (CSV, shared by both runs) are UTF-8 and name the file with
           the system's separators, although the command line gave it with forward slashes
  console  in an English Windows, with a terminal for its console (Wine's console on a pseudo-terminal):
           the name shows as it is, not as "???"

Wine takes the Windows locale and the encoding of the Linux arguments from the Linux locale, so the
Chinese one is compiled into the work folder (localedef, from Debian's locales) when the system lacks it.
"""

import csv
import fcntl
import io
import json
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time

from check_wine_e2e import RUN_LIMIT_S, Failure, Simulator, check, firmware, read, run_case

NAME = "固件 v2.firmware"
# Locales that Debian always has, or that this test compiles; both UTF-8, as a Linux desktop runs Wine.
ENGLISH = "C.UTF-8"
CHINESE = "zh_CN.UTF-8"
PORTS = {"pipe": "COM60", "console": "COM61"}


def locale_env(work, name):
    env = {k: v for k, v in os.environ.items() if k not in ("LANGUAGE", "LC_MESSAGES", "LC_CTYPE")}
    env.update(LC_ALL=name, LANG=name)
    if name == CHINESE and name.lower().replace("-", "") not in subprocess.run(
            ["locale", "-a"], capture_output=True, text=True).stdout.lower():
        folder = os.path.join(work, "locales")
        if not os.path.isdir(os.path.join(folder, name)):
            os.makedirs(folder, exist_ok=True)
            result = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(folder, name)],
                                    capture_output=True, text=True)
            check(os.path.isdir(os.path.join(folder, name)), "localedef failed: " + result.stderr)
        env["LOCPATH"] = folder
    return env


def upload_through_pipes(opts, wine, work):
    fw_path, data = firmware(work)
    named = os.path.join(work, NAME)
    os.rename(fw_path, named)
    # As a program would pass it: forward slashes, which Windows takes as well.
    given = wine.windows_path(named).replace("\\", "/")
    shown = wine.windows_path(named)
    record = os.path.join(work, "records.csv")
    for locale in (ENGLISH, CHINESE):
        sim = Simulator(opts.sim, work, locale)
        wine.map_port(PORTS["pipe"], sim.pty)
        result = subprocess.run([opts.wine_run, opts.upload, "--port", PORTS["pipe"], "--json",
                                 "--record", wine.windows_path(record), given],
                                capture_output=True, timeout=RUN_LIMIT_S, stdin=subprocess.DEVNULL,
                                env=locale_env(work, locale))
        try:
            out = result.stdout.decode("utf-8")
            err = result.stderr.decode("utf-8")
        except UnicodeDecodeError as error:
            raise Failure("%s: the output is not UTF-8 (%s): %r %r" % (locale, error, result.stdout, result.stderr))
        check(result.returncode == 0, "%s: vpod-upload.exe failed (%d):\n%s%s" % (locale, result.returncode, out, err))
        check(sim.finish() == 0 and read(sim.flash) == data, "%s: the simulated flash differs from the file" % locale)
        lines = [line for line in out.splitlines() if line.strip()]
        check(len(lines) == 1, "%s: stdout should hold one JSON object:\n%s" % (locale, out))
        check(json.loads(lines[0]).get("firmware") == shown,
              "%s: --json names the firmware %r, not %r" % (locale, json.loads(lines[0]).get("firmware"), shown))
        check(NAME in err, "%s: the messages do not name %r:\n%s" % (locale, NAME, err))

    rows = list(csv.DictReader(io.StringIO(read(record).decode("utf-8"))))
    check([row["firmware"] for row in rows] == [shown, shown],
          "the record names the firmware %r, not %r twice" % ([row["firmware"] for row in rows], shown))


def upload_on_console(opts, wine, work):
    fw_path, data = firmware(work)
    os.rename(fw_path, os.path.join(work, NAME))
    sim = Simulator(opts.sim, work, "console")
    wine.map_port(PORTS["console"], sim.pty)
    master, slave = pty.openpty()
    # Wide enough that no line of the run wraps.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 300, 0, 0))
    process = subprocess.Popen([opts.wine_run, opts.upload, "--port", PORTS["console"], NAME], cwd=work,
                               stdin=slave, stdout=slave, stderr=slave, env=locale_env(work, ENGLISH))
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + RUN_LIMIT_S
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last user has gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    process.wait(timeout=10)
    # Wine's console draws on the terminal with its control sequences between the characters, and moves
    # the cursor over blanks.
    blanks = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), shown)
    text = re.sub(rb"\x1b\[[?0-9;]*[A-Za-z]", b"", blanks).decode("utf-8", errors="replace")
    check(process.returncode == 0 and sim.finish() == 0 and read(sim.flash) == data,
          "vpod-upload.exe on a console failed (%d):\n%s" % (process.returncode, text))
    check(NAME in text, "the console does not show %r:\n%s" % (NAME, text))


CASES = {"pipe": upload_through_pipes, "console": upload_on_console}


if __name__ == "__main__":
    sys.exit(run_case(CASES, ("wine-run", "prefix", "sim", "upload", "work")))
