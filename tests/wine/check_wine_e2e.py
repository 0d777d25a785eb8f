#!/usr/bin/env python3
"""The Windows programs under Wine against the Linux simulated flight controller.

Usage: check_wine_e2e.py CASE --wine-run W --prefix WINEPREFIX --sim S --host-upload U --upload EXE --window-probe EXE
                         --register-port EXE --work DIR

Wine maps a COM port to the simulator's pseudo-terminal through a link in the prefix's dosdevices
folder. CASE is one of:
  port           vpod-upload.exe --port COMn: the flash equals the file, and the simulator saw the very
                 commands and frames that the Linux vpod-upload sends
  link_lost      the simulator hangs up in the middle: vpod-upload.exe fails at once with a lost link
  detect_cli     a flight controller registered as Windows' in-box driver names it, "USB Serial Device
                 (COMn)" with hardware id USB\\VID_0483&PID_5740, is listed as qualifying by its USB id
                 and found by vpod-upload.exe
  detect_window  the same device found by the window, which writes the firmware
  debugger_first an ST-Link's port listed before the flight controller ("STM32 Virtual ComPort"): both
                 listed with why, the flight controller written, and not one byte sent to the ST-Link
  port_names     a registered port named com5, COM5 and \\\\.\\COM5 is one port: vpod-upload.exe --port
                 in lower case keeps the USB serial number and id in its record, --all --port given it in
                 two forms writes it once, and --station --port COMn writes it
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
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

    def stop(self):
        """Ends a simulator that serves without end (--sessions 0)."""
        self.proc.terminate()
        return self.finish()

    def complete(self, sessions=1):
        """Whether the simulator completed that many sessions; then it is ended. A simulator that should
        complete runs with --sessions 0, so that it stays on the line until the host has let go: one that
        left the moment it took the jump would race the host's drain of it, which then fails, as it must
        when the host cannot know that the jump left."""
        done = self.sessions(sessions) >= sessions
        self.stop()
        return done

    def sessions(self, at_least=0):
        """Sessions completed; with at_least, waits a little for the log to reach that many."""
        deadline = time.monotonic() + 10
        while True:
            count = sum(1 for line in self.commands() if re.search(r"session \d+ completed", line))
            if count >= at_least or time.monotonic() > deadline:
                return count
            time.sleep(0.1)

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


CASE_NAMES = ["port", "link_lost", "detect_cli", "detect_window", "debugger_first", "port_names"]


def free_port(case, second=False):
    # Two COM numbers per case, so that the cases may run side by side.
    return "COM" + str(40 + 2 * CASE_NAMES.index(case) + (1 if second else 0))


class SilentLine:
    """A pseudo-terminal that answers nothing, kept to show whether anything was written to it."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        self.slave = slave
        os.set_blocking(self.master, False)

    def written(self):
        try:
            return os.read(self.master, 4096)
        except BlockingIOError:
            return b""

    def close(self):
        os.close(self.slave)
        os.close(self.master)


def listed_line(listing, port):
    return next((l for l in listing.splitlines() if l.split()[:1] == [port]), "")


def upload_by_port(opts, wine, work):
    fw, data = firmware(work)
    port = free_port("port")

    linux = Simulator(opts.sim, work, "linux", ["--sessions", "0"])
    result = subprocess.run([opts.host_upload, "--port", linux.pty, fw], capture_output=True, text=True,
                            timeout=RUN_LIMIT_S)
    check(result.returncode == 0, "the Linux vpod-upload failed:\n" + result.stdout + result.stderr)
    check(linux.complete(), "vpod-sim did not complete the Linux session")

    windows = Simulator(opts.sim, work, "windows", ["--sessions", "0"])
    wine.map_port(port, windows.pty)
    result = wine.run([opts.upload, "--port", port, wine.windows_path(fw)])
    check(result.returncode == 0, "vpod-upload.exe --port %s failed (%d):\n%s%s"
          % (port, result.returncode, result.stdout, result.stderr))
    check(windows.complete(), "vpod-sim did not complete the session from Windows")
    check(read(windows.flash) == data, "the simulated flash differs from the file")
    check(windows.commands() == linux.commands(),
          "the device saw other commands from Windows than from Linux:\n%s\n--- Linux:\n%s"
          % ("\n".join(windows.commands()), "\n".join(linux.commands())))

    # No PostgreSQL client in the Windows build: a database as the record is refused plainly, before
    # anything is sent, and the file record named in its place.
    result = wine.run([opts.upload, "--record", "postgresql://vpod@db.example/records", "--port", port,
                       wine.windows_path(fw)])
    check(result.returncode == 2 and "Windows" in result.stderr and "--record drones.csv" in result.stderr,
          "vpod-upload.exe --record postgresql://... did not refuse plainly (%d):\n%s%s"
          % (result.returncode, result.stdout, result.stderr))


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


def registered(opts, wine, work, port, body, kind="st", serial=None, sim_options=("--sessions", "0")):
    """Registers a port of that kind mapped to a new simulator, runs body(port, sim), and cleans up."""
    sim = Simulator(opts.sim, work, "sim", sim_options)
    wine.map_port(port, sim.pty)
    reg = wine.run([opts.register_port, "add", port, kind] + ([serial] if serial else []))
    check(reg.returncode == 0, "cannot register %s:\n%s" % (port, reg.stderr))
    try:
        body(port, sim)
    finally:
        wine.run([opts.register_port, "remove", port])
        sim.stop()


def found_and_written(opts, wine, fw, data, sim, friendly_name):
    """vpod-upload.exe, waiting for the flight controller, takes the port of that name and writes it."""
    result = wine.run([opts.upload, "--wait", "30", wine.windows_path(fw)])
    check(result.returncode == 0, "vpod-upload.exe did not find and write the flight controller:\n%s%s"
          % (result.stdout, result.stderr))
    check("Found the flight controller: " + friendly_name in result.stdout,
          "the upload does not name %s:\n%s" % (friendly_name, result.stdout))
    check(sim.complete(), "vpod-sim did not complete the session")
    check(read(sim.flash) == data, "the simulated flash differs from the file")


def detect_cli(opts, wine, work):
    fw, data = firmware(work)

    def body(port, sim):
        listing = wine.run([opts.upload, "--list-ports"])
        check(listing.returncode == 0, "--list-ports failed:\n" + listing.stderr)
        line = listed_line(listing.stdout, port)
        check("USB Serial Device (%s)" % port in line and "0483:5740" in line and line.endswith("USB id"),
              "the in-box driver's port is not listed as qualifying by its USB id:\n" + listing.stdout)
        found_and_written(opts, wine, fw, data, sim, "USB Serial Device (%s)" % port)

    registered(opts, wine, work, free_port("detect_cli"), body, kind="inbox")


def detect_window(opts, wine, work):
    fw, data = firmware(work)

    def body(port, sim):
        result = wine.run([opts.window_probe, "upload", wine.windows_path(fw)])
        check(result.returncode == 0, "the window did not write the flight controller:\n%s%s"
              % (result.stdout, result.stderr))
        check(sim.complete(), "vpod-sim did not complete the session")
        check(read(sim.flash) == data, "the simulated flash differs from the file")

    registered(opts, wine, work, free_port("detect_window"), body, kind="inbox")


def debugger_first(opts, wine, work):
    fw, data = firmware(work)
    debugger_port = free_port("debugger_first")
    debugger = SilentLine()
    wine.map_port(debugger_port, debugger.path)

    def body(port, sim):
        listing = wine.run([opts.upload, "--list-ports"])
        debugger_line = listed_line(listing.stdout, debugger_port)
        check(debugger_line.endswith("debugger") and "0483:374b" in debugger_line
              and listed_line(listing.stdout, port).endswith("name")
              and listing.stdout.index(debugger_line) < listing.stdout.index(listed_line(listing.stdout, port)),
              "the debugger's port is not listed first, each with why it qualifies or not:\n" + listing.stdout)
        found_and_written(opts, wine, fw, data, sim, "STM32 Virtual ComPort (%s)" % port)
        written = debugger.written()
        check(written == b"", "bytes were sent to the debugger's port: %r" % written[:64])

    reg = wine.run([opts.register_port, "add", debugger_port, "stlink"])
    check(reg.returncode == 0, "cannot register the debugger's port:\n" + reg.stderr)
    try:
        registered(opts, wine, work, free_port("debugger_first", second=True), body)
    finally:
        wine.run([opts.register_port, "remove", debugger_port])
        debugger.close()


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def port_names(opts, wine, work):
    fw, data = firmware(work)
    serial = "VPOD0483TEST"

    def body(port, sim):
        record = os.path.join(work, "record.jsonl")
        # Lower case: the listed port all the same, with its serial number and USB id.
        result = wine.run([opts.upload, "--port", port.lower(), "--record", wine.windows_path(record),
                           wine.windows_path(fw)])
        check(result.returncode == 0, "vpod-upload.exe --port %s failed:\n%s%s"
              % (port.lower(), result.stdout, result.stderr))
        line = records(record)[-1]
        check(line["port"] == "\\\\.\\" + port and line["serial"] == serial and line["usb"] == "0483:5740",
              "the record does not keep the port, its serial number and USB id: %r" % line)

        # Two forms of one port under --all: written once.
        result = wine.run([opts.upload, "--all", "--port", "\\\\.\\" + port, "--port", port.lower(),
                           wine.windows_path(fw)])
        check(result.returncode == 0, "vpod-upload.exe --all failed:\n%s%s" % (result.stdout, result.stderr))
        check(sim.sessions(2) == 2, "--all wrote %d times in all, not once more:\n%s"
              % (sim.sessions(), "\n".join(sim.commands())))

        # A station watching the port as workshops name it: it writes the drone that is there, with its
        # record line, and is stopped once it has.
        station = subprocess.Popen([opts.wine_run, opts.upload, "--station", "--port", port, "--record",
                                    wine.windows_path(record), wine.windows_path(fw)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   text=True, start_new_session=True)
        deadline = time.monotonic() + RUN_LIMIT_S
        while len(records(record)) < 2 and station.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        os.killpg(station.pid, signal.SIGKILL)
        output = station.communicate()[0]
        check(len(records(record)) == 2, "the station did not write %s:\n%s" % (port, output))
        line = records(record)[-1]
        check(line["outcome"] == "ok" and line["serial"] == serial,
              "the station's record is not the drone's: %r" % line)
        check(sim.sessions(3) == 3, "the station did not complete the session")
        check(read(sim.flash) == data, "the simulated flash differs from the file")

    registered(opts, wine, work, free_port("port_names"), body, kind="inbox", serial=serial,
               sim_options=["--sessions", "0"])


CASES = {"port": upload_by_port, "link_lost": link_lost, "detect_cli": detect_cli, "detect_window": detect_window,
         "debugger_first": debugger_first, "port_names": port_names}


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
