#!/usr/bin/env python3
"""Puts the Windows programs into a folder with every DLL and Qt plugin they load, stripped.

Usage: deploy.py --dest DIR --objdump OBJDUMP --strip STRIP --dll-dir DIR [--dll-dir DIR ...]
                 --plugin-dir DIR --plugin KIND/NAME [--plugin ...] [--data SOURCE=PLACE ...] PROGRAM.exe ...

The DLLs a program or plugin imports are read from its import table (objdump -p) and looked for in the
--dll-dir folders, in order, and so on for theirs. A DLL found in none of them is Windows' own
(KERNEL32.dll, SETUPAPI.dll, ...) and stays out. Plugins are loaded by Qt at run time, not imported,
so they are named: they go to KIND/ beside the programs, where Qt looks for them. --data copies a
file that is no program (Qt's translations) to PLACE, a path relative to the programs, as it is.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

IMPORT = re.compile(r"^\s*DLL Name:\s*(\S+)\s*$", re.MULTILINE)


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return IMPORT.findall(out)


def find_dll(name, dirs):
    for d in dirs:
        for entry in os.listdir(d):
            # Import tables name DLLs in any case; the files keep theirs.
            if entry.lower() == name.lower():
                return os.path.join(d, entry)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dest", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--strip", required=True)
    parser.add_argument("--dll-dir", action="append", default=[])
    parser.add_argument("--plugin-dir", required=True)
    parser.add_argument("--plugin", action="append", default=[])
    parser.add_argument("--data", action="append", default=[])
    parser.add_argument("programs", nargs="+")
    opts = parser.parse_args()

    os.makedirs(opts.dest, exist_ok=True)
    placed = {}  # lower-case file name -> destination path
    pending = []

    def place(source, relative):
        target = os.path.join(opts.dest, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        subprocess.run([opts.strip, "--strip-unneeded", target], check=True)
        placed[relative.lower()] = target
        pending.append(target)

    for program in opts.programs:
        place(program, os.path.basename(program))
    for plugin in opts.plugin:
        source = os.path.join(opts.plugin_dir, plugin)
        if not os.path.isfile(source):
            sys.exit("deploy: no Qt plugin %s in %s" % (plugin, opts.plugin_dir))
        place(source, plugin)

    for data in opts.data:
        source, _, relative = data.partition("=")
        if not os.path.isfile(source) or not relative:
            sys.exit("deploy: no data file %s" % data)
        target = os.path.join(opts.dest, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        placed[relative.lower()] = target

    while pending:
        binary = pending.pop()
        for name in imports(opts.objdump, binary):
            if name.lower() in placed:
                continue
            source = find_dll(name, opts.dll_dir)
            if source:
                place(source, os.path.basename(source))

    for relative in sorted(placed):
        print(os.path.relpath(placed[relative], opts.dest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
