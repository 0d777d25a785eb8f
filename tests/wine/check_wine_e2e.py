#!/usr/bin/env python3
"""The Windows programs under Wine against the Linux simulated flight controller.

Usage: check_wine_e2e.py CASE --wine-run W --prefix WINEPREFIX --sim S --host-upload U --upload EXE --window-probe EXE
                         --register-port EXE --work DIR

Wine maps a COM port to the simulator's pseudo-terminal through a link in the prefix's dosdevices
folder. CASE is one of:
  port           vpod-upload.exe --port COMn: the flash equals the file, and the simulator saw the very
                 commands and frames that the Linux vpod-upload sends
  link_lost      the simulator hangs up in the middle: vpod-upload.exe fails at once with a lost link
  detect_cli     a registered "STM32 Virtual ComPort" device is listed and found by vpod-upload.exe
  detect_window  the same device found by the window, which writes the firmware
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

# The Linux programs and the Windows ones share a machine, so time-outs here only bound a hang.
RUN_LIMIT_S = 120


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Simulator:
    """vpod-sim on a pseudo-terminal, with its log of commands and the flash it writes."""

    def __init__(self, sim, work, name, extra=()):
        self.flash = os.path.join(work, name + ".flash")
        self.log_path = os.path.join(work, name + ".log")
        self.log = open(self.log_path, "w")
        # The simulator's log counts from its start, a little after this.
        self.started = time.monotonic()
        self.proc = subprocess.Popen([sim, "-v", "--flash-out", self.flash, *extra],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.pty = self.proc.stdout.readline().strip()
        check(self.pty.startswith("/dev/"), "vpod-sim printed no device path")

    def finish(self):
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def when(self, event):
        """When the first log line that holds event was written, on this script's clock; None if never."""
        with open(self.log_path) as log:
            for line in log:
                found = re.match(r"^\[\s*([\d.]+)\]", line)
                if found and event in line:
                    return self.started + float(found.group(1))
        return None

    def commands(self):
        """The log without its time stamps: what the device was sent and did, in order."""
        with open(self.log_path) as log:
            return [re.sub(r"^\[\s*[\d.]+\]\s*", "", line.rstrip("\n")) for line in log if line.startswith("[")]


class Wine:
    def __init__(self, wine_run, prefix):
        self.wine_run = wine_run
        self.prefix = prefix
        # Starts the prefix (made on first use) and its services.
        self.run(["cmd", "/c", "exit"])

    def run(self, args, timeout=RUN_LIMIT_S):
        return subprocess.run([self.wine_run, *args], capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def map_port(self, port, target):
        dosdevices = os.path.join(self.prefix, "dosdevices")
        link = os.path.join(dosdevices, port.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
        return link

    def windows_path(self, path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")


def firmware(work, size=3000):
    path = os.path.join(work, "firmware.bin")
    data = bytes(random.Random(size).randrange(256) for _ in range(size))
    with open(path, "wb") as out:
        out.write(data)
    return path, data


def read(path):
    with open(path, "rb") as f:
        return f.read()


def free_port(case):
    # One COM number per case, so that the cases may run side by side.
    return "COM" + str(40 + ["port", "link_lost", "detect_cli", "detect_window"].index(case))


def upload_by_port(opts, wine, work):
    fw, data = firmware(work)
    port = free_port("port")

    linux = Simulator(opts.sim, work, "linux")
    result = subprocess.run([opts.host_upload, "--port", linux.pty, fw], capture_output=True, text=True,
                            timeout=RUN_LIMIT_S)
    check(result.returncode == 0, "the Linux vpod-upload failed:\n" + result.stdout + result.stderr)
    check(linux.finish() == 0, "vpod-sim did not complete the Linux session")

    windows = Simulator(opts.sim, work, "windows")
    wine.map_port(port, windows.pty)
    result = wine.run([opts.upload, "--port", port, wine.windows_path(fw)])
    check(result.returncode == 0, "vpod-upload.exe --port %s failed (%d):\n%s%s"
          % (port, result.returncode, result.stdout, result.stderr))
    check(windows.finish() == 0, "vpod-sim did not complete the session from Windows")
    check(read(windows.flash) == data, "the simulated flash differs from the file")
    check(windows.commands() == linux.commands(),
          "the device saw other commands from Windows than from Linux:\n%s\n--- Linux:\n%s"
          % ("\n".join(windows.commands()), "\n".join(linux.commands())))


def link_lost(opts, wine, work):
    fw, _ = firmware(work)
    port = free_port("link_lost")
    sim = Simulator(opts.sim, work, "sim", ["--hangup-at-block", "5"])
    wine.map_port(port, sim.pty)
    process = subprocess.Popen([opts.wine_run, opts.upload, "--port", port, wine.windows_path(fw)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    # The failure is told as it is seen; when the process has ended after it does not matter here.
    told = None
    errors = ""
    for line in process.stderr:
        errors += line
        if told is None and "block 5" in line:
            told = time.monotonic()
    process.wait(timeout=RUN_LIMIT_S)
    sim.finish()
    check(process.returncode == 1, "vpod-upload.exe should fail with status 1, got %d:\n%s"
          % (process.returncode, errors))
    check(told is not None, "the failure does not name block 5:\n" + errors)
    # Six attempts with a reply time-out of 1 s each would be a lost link not seen as such. Counted from
    # the hang-up, so that Wine's start on a loaded machine does not count.
    hangup = sim.when("hangup")
    check(hangup is not None, "the simulator did not hang up")
    check(told - hangup < 4.0, "the lost link was not reported at once (%.1f s after the hang-up):\n%s"
          % (told - hangup, errors))


def registered(opts, wine, work, case, body):
    port = free_port(case)
    sim = Simulator(opts.sim, work, "sim")
    wine.map_port(port, sim.pty)
    reg = wine.run([opts.register_port, "add", port])
    check(reg.returncode == 0, "cannot register the port:\n" + reg.stderr)
    try:
        body(port, sim)
    finally:
        wine.run([opts.register_port, "remove", port])
        sim.finish()


def detect_cli(opts, wine, work):
    fw, data = firmware(work)

    def body(port, sim):
        listing = wine.run([opts.upload, "--list-ports"])
        check(listing.returncode == 0, "--list-ports failed:\n" + listing.stderr)
        line = next((l for l in listing.stdout.splitlines() if l.split()[:1] == [port]), "")
        check("STM32 Virtual ComPort (%s)" % port in line and "0483:5740" in line,
              "the registered port is not listed as the flight controller:\n" + listing.stdout)
        result = wine.run([opts.upload, "--wait", "30", wine.windows_path(fw)])
        check(result.returncode == 0, "vpod-upload.exe did not find and write the flight controller:\n%s%s"
              % (result.stdout, result.stderr))
        check(port in result.stdout + result.stderr, "the upload does not name %s:\n%s" % (port, result.stdout))
        check(sim.finish() == 0, "vpod-sim did not complete the session")
        check(read(sim.flash) == data, "the simulated flash differs from the file")

    registered(opts, wine, work, "detect_cli", body)


def detect_window(opts, wine, work):
    fw, data = firmware(work)

    def body(port, sim):
        result = wine.run([opts.window_probe, "upload", wine.windows_path(fw)])
        check(result.returncode == 0, "the window did not write the flight controller:\n%s%s"
              % (result.stdout, result.stderr))
        check(sim.finish() == 0, "vpod-sim did not complete the session")
        check(read(sim.flash) == data, "the simulated flash differs from the file")

    registered(opts, wine, work, "detect_window", body)


CASES = {"port": upload_by_port, "link_lost": link_lost, "detect_cli": detect_cli, "detect_window": detect_window}


def run_case(cases, options):
    """Runs the case that the command line names, each of the options required; the script's status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    for option in options:
        parser.add_argument("--" + option, required=True)
    opts = parser.parse_args()
    shutil.rmtree(opts.work, ignore_errors=True)
    os.makedirs(opts.work)
    try:
        cases[opts.case](opts, Wine(opts.wine_run, opts.prefix), opts.work)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAIL: %s: %s" % (opts.case, failure), file=sys.stderr)
        return 1
    print("PASS: %s" % opts.case)
    return 0


if __name__ == "__main__":
    sys.exit(run_case(CASES, ("wine-run", "prefix", "sim", "host-upload", "upload", "window-probe", "register-port",
                              "work")))
