#!/usr/bin/env python3
"""Validates the desktop entry with desktop-file-validate. Errors and warnings fail; hints (advice such
as an entry listed under two main menu categories) are shown only. A missing validator fails too, so
that the check is never skipped unseen. Usage: check_desktop_entry.py DESKTOP_FILE"""

import shutil
import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    validator = shutil.which("desktop-file-validate")
    if not validator:
        sys.exit("desktop-file-validate is missing: install the Debian package desktop-file-utils")
    result = subprocess.run([validator, sys.argv[1]], capture_output=True, text=True)
    output = result.stdout + result.stderr
    print(output, end="")
    if result.returncode != 0 or "error:" in output or "warning:" in output:
        sys.exit("%s is not a valid desktop entry" % sys.argv[1])


if __name__ == "__main__":
    main()
