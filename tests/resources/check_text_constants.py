#!/usr/bin/env python3
"""The numbers that texts for people repeat come from one place: every "up to N seconds" of the erase (in
English and Chinese, in the window, the page, the catalogues and the README) is the core's EraseTimeoutMs,
and every USB id a text, the help or the udev rule names is one of the port rule's tables
(serial/portrule.h). Usage: check_text_constants.py SOURCE_DIR"""

import glob
import os
import re
import sys

ERASE = [re.compile(r"up to (\d+) seconds"), re.compile(r"最多\s*(\d+)\s*秒")]
USB_ID = re.compile(r"(?<![0-9A-Za-z:])([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})(?![0-9A-Za-z:])")
TEXTS = ["app/*.cpp", "cli/*.cpp", "upgrade/*.cpp", "outcome/*.cpp", "web/*.js", "web/*.html",
         "resources/translations/*.ts", "packaging/linux/*.rules"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def erase_seconds(source):
    match = re.search(r"EraseTimeoutMs\s*=\s*(\d+)\s*;", read(os.path.join(source, "iap/core/iapsession.h")))
    if not match:
        sys.exit("no EraseTimeoutMs in iap/core/iapsession.h")
    return int(match.group(1)) // 1000


def table_ids(source):
    text = read(os.path.join(source, "serial/portrule.h"))
    ids = set()
    for name in ("FlightControllerIds", "DebuggerIds"):
        table = re.search(name + r"\[\]\s*=\s*\{(.*?)\};", text, re.S)
        if not table:
            sys.exit("no %s table in serial/portrule.h" % name)
        ids |= {(int(v, 16), int(p, 16)) for v, p in
                re.findall(r"\{\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*\}", table.group(1))}
    return ids


def main():
    source = sys.argv[1]
    seconds = erase_seconds(source)
    ids = table_ids(source)
    failures = []
    files = sorted({p for pattern in TEXTS for p in glob.glob(os.path.join(source, pattern))})
    files.append(os.path.join(source, "README.md"))
    erase_seen = 0
    for path in files:
        shown = os.path.relpath(path, source)
        for number, line in enumerate(read(path).splitlines(), 1):
            for pattern in ERASE:
                for found in pattern.findall(line):
                    erase_seen += 1
                    if int(found) != seconds:
                        failures.append("%s:%d: the erase takes up to %d s (EraseTimeoutMs), not %s" %
                                        (shown, number, seconds, found))
            if path.endswith("README.md"):
                continue
            for vendor, product in USB_ID.findall(line):
                if (int(vendor, 16), int(product, 16)) not in ids:
                    failures.append("%s:%d: USB id %s:%s is in no table of serial/portrule.h" %
                                    (shown, number, vendor, product))
    if erase_seen == 0:
        failures.append("no text tells the erase's time: the check reads nothing")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
