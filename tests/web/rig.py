"""The page under test and everything around it: the site served on 127.0.0.1 by scripts/web-serve, a
Chromium driven over WebDriver in a private mount and network namespace whose simulated USB serial ports
lead to vpod-sim, and the native vpod-upload beside it. Shared by the tests (test_page.py) and the benchmark
(bench/web/web-bench)."""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fakeusb  # noqa: E402
import webdriver  # noqa: E402

# Exit status that ctest reads as "skipped".
SKIPPED = 77
# Bounds for waits on real events on a loaded machine; a wait ends as soon as its event comes.
START_TIMEOUT = 90
RUN_TIMEOUT = 240


class Unavailable(Exception):
    """What the page's tests need is not to be had on this machine."""


def check_available(required):
    """Raises Unavailable (or, when required, exits with a failure) if Chromium or the namespace is missing."""
    missing = [p for p in ("/usr/bin/chromium", "/usr/bin/chromedriver") if not os.path.exists(p)]
    if missing:
        why = "%s missing (scripts/web-setup test installs Debian's chromium and chromium-driver)" % ", ".join(missing)
    elif not fakeusb.in_private_mounts():
        why = "no private mount and network namespace (needs root, or unshare with user namespaces)"
    else:
        return
    if required:
        sys.exit("web tests required, but " + why)
    raise Unavailable(why)


class Sim:
    """One vpod-sim on a pseudo-terminal, logging every request (-v) and keeping what the host sent."""

    def __init__(self, program, work, name, args=()):
        self.work = work
        self.flash_path = os.path.join(work, name + ".flash")
        self.wire_path = os.path.join(work, name + ".wire")
        self.log_path = os.path.join(work, name + ".simlog")
        for path in (self.flash_path, self.wire_path):
            if os.path.exists(path):
                os.remove(path)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [program, "-v", "--flash-out", self.flash_path, "--wire-out", self.wire_path] + list(args),
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.pty = self.process.stdout.readline().strip()
        if not self.pty:
            raise RuntimeError("vpod-sim did not start (log %s)" % self.log_path)

    def finish(self, timeout=30):
        """Waits for the simulator to end by itself (it ends after its session or a hang-up), else stops
        it. Returns its exit status."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            return self.process.wait(timeout=30)
        finally:
            self.log.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        return self.finish()

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def wire(self):
        with open(self.wire_path, "rb") as f:
            return f.read()

    def requests(self):
        """What the simulator logged, without its time stamps."""
        with open(self.log_path) as f:
            return [re.sub(r"^\[\s*[\d.]+\] ", "", line.rstrip("\n")) for line in f if line.startswith("[")]


def run_native(upload, sim, image_path, timeout=RUN_TIMEOUT):
    """vpod-upload on the simulator's pseudo-terminal: (exit status, stderr, --json record)."""
    import json
    done = subprocess.run([upload, "--port", sim.pty, "--json", "--quiet", image_path],
                          capture_output=True, text=True, timeout=timeout)
    records = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done.returncode, done.stderr, records[0] if records else None


class Rig:
    """A namespace with simulated ports, the served site and one Chromium."""

    def __init__(self, args, devices=(fakeusb.FLIGHT_CONTROLLER,), browser_args=()):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vpod-web-")
        self.downloads = os.path.join(self.work, "downloads")
        os.mkdir(self.downloads)
        self.root = fakeusb.FakeUsbRoot(devices)
        self.server = None
        self.driver = None
        self.session = None
        self.sims = []
        self.browser_args = list(browser_args)
        self.driver_log = os.path.join(self.work, "chromedriver.log")
        with self.failing_setup():
            self.start_server()
            self.root.allow_serial_for(self.origin)
            env = dict(os.environ, LD_PRELOAD=args.shim)
            self.driver = webdriver.Driver(os.environ.get("VPOD_CHROMEDRIVER", "/usr/bin/chromedriver"),
                                           self.driver_log, env=env, start_timeout=START_TIMEOUT)

    @contextlib.contextmanager
    def failing_setup(self):
        """A set-up that fails ends the rig at once, with the reason and the browser's log: left running, the
        server and the driver would hold the test's output open, and ctest would wait for them."""
        try:
            yield
        except BaseException as e:
            print("set-up failed: %s: %s" % (type(e).__name__, e), file=sys.stderr)
            if os.path.exists(self.driver_log):
                with open(self.driver_log, errors="replace") as log:
                    print("the browser's log (%s), last lines:\n%s" % (self.driver_log, "".join(log.readlines()[-40:])),
                          file=sys.stderr)
            self.close()
            raise

    def start_server(self):
        self.server = subprocess.Popen([self.args.serve, "--port", str(getattr(self, "port", 0)), self.args.site],
                                       stdout=subprocess.PIPE, text=True)
        url = self.server.stdout.readline().strip()
        if not url:
            raise RuntimeError("web-serve did not start")
        self.url = url
        self.origin = url.rstrip("/")
        self.port = int(self.origin.rsplit(":", 1)[1])

    def stop_server(self):
        self.server.terminate()
        self.server.wait(timeout=30)

    def open_browser(self, prefs=None, extra_args=()):
        if self.session:
            self.session.quit()
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        all_prefs = {"download.default_directory": self.downloads, "download.prompt_for_download": False}
        all_prefs.update(prefs or {})
        with self.failing_setup():
            self.session = self.driver.session(profile, self.browser_args + list(extra_args), all_prefs)
        return self.session

    def sim(self, name, args=(), port_index=0):
        """A simulator behind a port that the browser lists from its start (or has listed)."""
        sim = self.new_sim(name, args)
        self.root.plug(sim.pty, port_index)
        return sim

    def plug_in(self, name, port_index, args=()):
        """A drone plugged in while the page runs: the browser hears of a new port that leads to a new
        simulator."""
        sim = self.new_sim(name, args)
        self.root.plug_in(sim.pty, port_index)
        return sim

    def new_sim(self, name, args):
        sim = Sim(self.args.sim, self.work, name, args)
        self.sims.append(sim)
        return sim

    def close(self):
        for sim in self.sims:
            if sim.process.poll() is None:
                sim.stop()
        if self.session:
            self.session.quit()
        if self.driver:
            self.driver.close()
        if self.server and self.server.poll() is None:
            self.stop_server()
        if os.environ.get("VPOD_WEB_KEEP"):
            print("kept", self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


class Page:
    """What a person does on the page, and what it shows."""

    def __init__(self, session, url):
        self.s = session
        self.url = url

    def load(self, url=None, ready="yes"):
        self.s.get(url or self.url)
        return self.s.wait_for("return document.body.dataset.ready", "the page to start", START_TIMEOUT)

    def choose(self, path):
        self.s.send_keys("#file", path)

    def wait_file_taken(self):
        self.s.wait_for("return !document.getElementById('file-info').hidden", "the file to be taken", START_TIMEOUT)

    def flash(self):
        self.s.wait_for("return !document.getElementById('flash').disabled", "the update button", START_TIMEOUT)
        self.s.click("#flash")
        return self.outcome()

    def outcome(self, timeout=RUN_TIMEOUT):
        self.s.wait_for("const o = document.getElementById('outcome'); return !o.hidden && o.dataset.result",
                        "the outcome", timeout)
        return self.s.run("""
            const o = document.getElementById('outcome');
            const text = (id) => document.getElementById(id).textContent;
            return Object.assign({}, o.dataset, {title: text('outcome-title'), reason: text('outcome-reason'),
                                 next: text('outcome-next'), phase: text('phase'),
                                 progress: document.getElementById('progress').value});""")

    def text(self, element_id):
        return self.s.run("return document.getElementById(arguments[0]).textContent", element_id)

    def visible(self, element_id):
        return self.s.run("return !document.getElementById(arguments[0]).hidden", element_id)


def wait_for_file(folder, pattern, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = [n for n in os.listdir(folder) if re.fullmatch(pattern, n)]
        if names:
            return os.path.join(folder, names[0])
        time.sleep(0.05)
    raise AssertionError("no file %s in %s within %d s" % (pattern, folder, timeout))
