"""A W3C WebDriver client over plain HTTP, for chromedriver and Debian's chromium: only what the page's
tests use."""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# The flags a headless Chromium needs on a machine without an outside network: without the last four it
# keeps trying to reach Google's services, and every try is refused.
CHROMIUM_FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
]


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One chromedriver process."""

    def __init__(self, chromedriver, log_path, env=None, start_timeout=60):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [chromedriver, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + start_timeout
        while True:
            try:
                if self.request("GET", "/status").get("ready"):
                    break
            except (OSError, WebDriverError):
                pass
            if self.process.poll() is not None:
                raise WebDriverError("chromedriver ended with status %s" % self.process.returncode)
            if time.monotonic() > deadline:
                raise WebDriverError("chromedriver did not get ready within %d s" % start_timeout)
            time.sleep(0.1)

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                answer = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
            value = answer.get("value", {})
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error"),
                                                    value.get("message", "")[:2000]))
        return answer.get("value")

    def session(self, user_data_dir, args=(), prefs=None):
        options = {"binary": "/usr/bin/chromium",
                   "args": CHROMIUM_FLAGS + ["--user-data-dir=" + user_data_dir] + list(args)}
        if prefs:
            options["prefs"] = prefs
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": options,
                                                 "timeouts": {"script": 120000, "pageLoad": 120000}}}}
        value = self.request("POST", "/session", caps, timeout=180)
        return Session(self, value["sessionId"])

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.path = "/session/" + session_id

    def call(self, method, path="", body=None, timeout=120):
        return self.driver.request(method, self.path + path, body, timeout)

    def get(self, url):
        self.call("POST", "/url", {"url": url})

    def run(self, script, *args):
        """Runs a function body in the page and returns what it returns (a promise is awaited)."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def cdp(self, command, params):
        return self.call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def find(self, css):
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def click(self, css):
        self.call("POST", "/element/%s/click" % self.find(css), {})

    def send_keys(self, css, text):
        self.call("POST", "/element/%s/value" % self.find(css), {"text": text})

    def text(self, css):
        return self.call("GET", "/element/%s/text" % self.find(css))

    def wait_for(self, script, what, timeout, *args):
        """Polls a function body until it returns something true; returns that. Bounded by timeout."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("waited %d s for %s" % (timeout, what))
            time.sleep(0.05)

    def screenshot(self, path):
        import base64
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def quit(self):
        try:
            self.call("DELETE", timeout=60)
        except (OSError, WebDriverError):
            pass
