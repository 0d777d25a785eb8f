#!/usr/bin/env python3
"""scripts/web-package makes a zip whose vpod-uploader-web/ folder holds the site as the build makes it.
Usage: check_zip.py WEB_PACKAGE BUILT_SITE"""

import os
import subprocess
import sys
import tempfile
import zipfile


def main():
    tool, site = sys.argv[1:]
    with tempfile.TemporaryDirectory() as work:
        target = os.path.join(work, "web.zip")
        subprocess.run([tool, target], check=True, stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(target) as z:
            packed = {name: z.read(name) for name in z.namelist()}
    built = {}
    for folder, _, names in os.walk(site):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                built["vpod-uploader-web/" + os.path.relpath(os.path.join(folder, name), site)] = f.read()
    if packed != built:
        print("FAIL: the zip differs from the built site: only in the zip %s, only built %s, different %s" % (
            sorted(set(packed) - set(built)), sorted(set(built) - set(packed)),
            sorted(n for n in set(packed) & set(built) if packed[n] != built[n])))
        return 1
    print("the zip holds the %d files of the built site" % len(built))
    return 0


if __name__ == "__main__":
    sys.exit(main())
