#!/usr/bin/env python3
"""A browser that cannot start ends the page's tests at once, with the reason: test_page.py with a driver
that exits as it starts must end by itself, failed, saying why. Left running, the rig's server and driver
would hold the test's output open and it would sit until ctest's time-out.
Usage: check_setup_fails.py GROUP-ARGS... (those of test_page.py after the group)"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


def main():
    env = dict(os.environ, VPOD_CHROMEDRIVER="/bin/false")
    command = [sys.executable, os.path.join(HERE, "test_page.py"), "flash"] + sys.argv[1:]
    try:
        # The output is read to its end: a process left behind that holds it keeps this waiting.
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        print("test_page.py did not end after its set-up failed")
        return 1
    if done.returncode == SKIPPED:
        print(done.stdout.strip())
        return SKIPPED
    said = "set-up failed: WebDriverError: chromedriver ended with status"
    if done.returncode == 0 or said not in done.stderr:
        print("status %d; expected a failure that says %r:\n%s\n%s" % (done.returncode, said, done.stdout,
                                                                       done.stderr))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
