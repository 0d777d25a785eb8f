#!/usr/bin/env python3
"""Checks the udev rule for the flight controller's port: its syntax as udev reads it, and that it does
what the port needs, for every flight controller USB id of the port rule's table (serial/portrule.h).
Usage: check_udev_rule.py RULES_FILE PORTRULE_HEADER

Debian 12's udevadm (systemd 252) has no `verify`, so the syntax is checked here with udev's own
grammar; where `udevadm verify` exists it checks the file as well. The parser is first tried on rules
that udev rejects, so that a parser that accepts anything cannot pass."""

import os
import re
import shutil
import subprocess
import sys

MATCH = ("==", "!=")
ASSIGN = ("=", "+=", "-=", ":=")

# key -> (attribute in braces: "required", "optional" or "none"; operators udev accepts)
KEYS = {
    "ACTION": ("none", MATCH),
    "DEVPATH": ("none", MATCH),
    "KERNEL": ("none", MATCH),
    "KERNELS": ("none", MATCH),
    "SUBSYSTEM": ("none", MATCH),
    "SUBSYSTEMS": ("none", MATCH),
    "DRIVER": ("none", MATCH),
    "DRIVERS": ("none", MATCH),
    "ATTRS": ("required", MATCH),
    "TAGS": ("none", MATCH),
    "TEST": ("optional", MATCH),
    "PROGRAM": ("none", MATCH + ("=",)),  # "=" is read as "=="
    "RESULT": ("none", MATCH),
    "CONST": ("required", MATCH),
    "NAME": ("none", MATCH + ASSIGN),
    "SYMLINK": ("none", MATCH + ASSIGN),
    "ATTR": ("required", MATCH + ASSIGN),
    "SYSCTL": ("required", MATCH + ASSIGN),
    "ENV": ("required", MATCH + ASSIGN),
    "TAG": ("none", MATCH + ASSIGN),
    "OWNER": ("none", ASSIGN),
    "GROUP": ("none", ASSIGN),
    "MODE": ("none", ASSIGN),
    "SECLABEL": ("required", ASSIGN),
    "RUN": ("optional", ASSIGN),
    "LABEL": ("none", ("=",)),
    "GOTO": ("none", ("=",)),
    "IMPORT": ("required", ASSIGN),
    "OPTIONS": ("none", ASSIGN),
}

PAIR = re.compile(
    r'\s*(?P<key>[A-Z_]+)(?:\{(?P<attr>[^{}"]+)\})?\s*(?P<op>==|!=|\+=|-=|:=|=)\s*'
    r'[er]?"(?P<value>(?:[^"\\]|\\.)*)"\s*'
)


def parse_line(line):
    """Returns the (key, attr, op, value) tuples of one rule, or raises ValueError."""
    pairs = []
    pos = 0
    while True:
        m = PAIR.match(line, pos)
        if not m:
            raise ValueError("cannot read a key, operator and quoted value at: %r" % line[pos:])
        key, attr, op, value = m.group("key", "attr", "op", "value")
        if key not in KEYS:
            raise ValueError("unknown key %s" % key)
        braces, ops = KEYS[key]
        if braces == "required" and attr is None:
            raise ValueError("%s needs an attribute in braces" % key)
        if braces == "none" and attr is not None:
            raise ValueError("%s takes no attribute" % key)
        if op not in ops:
            raise ValueError("%s does not take the operator %s" % (key, op))
        pairs.append((key, attr, op, value))
        pos = m.end()
        if pos == len(line):
            return pairs
        if line[pos] != ",":
            raise ValueError("expected a comma at: %r" % line[pos:])
        pos += 1


def parse_rules(text):
    """Returns the rules of a file, each a list of (key, attr, op, value); continuation lines joined."""
    rules = []
    for number, line in enumerate(text.replace("\\\n", "").splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            rules.append(parse_line(stripped))
        except ValueError as error:
            raise ValueError("line %d: %s" % (number, error)) from None
    return rules


REJECTED = [
    'SUBSYSTEM=="tty", ATTRS{idVendor}=="0483',  # unterminated value
    'SUBSYSTEM=="tty" ATTRS{idVendor}=="0483"',  # missing comma
    'SUBSYSTEM=="tty", ATTRS{idVendor}="0483"',  # assignment to a match-only key
    'SUBSYSTEM=="tty", TAG+=uaccess',  # unquoted value
    'SUBSYSTEM=="tty", ATTRS=="0483"',  # attribute missing
    'SUBSYSTEM=="tty", MODE=="0660"',  # match on an assignment-only key
    'SUBSYTEM=="tty", TAG+="uaccess"',  # misspelt key
    'SUBSYSTEM=="tty", ENV{ID_MM_DEVICE_IGNORE}=>"1"',  # no such operator
]


def self_test():
    for line in REJECTED:
        try:
            parse_line(line)
        except ValueError:
            continue
        sys.exit("the parser accepts a rule that udev rejects: %s" % line)
    accepted = 'KERNEL=="ttyACM*", ATTRS{idVendor}=="0483", MODE="0660", ENV{X}:="1", RUN+="/bin/true"'
    if len(parse_line(accepted)) != 5:
        sys.exit("the parser misreads a valid rule: %s" % accepted)


def flight_controller_ids(header):
    """The (vendor, product) ids of the port rule's FlightControllerIds table, as udev writes them."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    table = re.search(r"FlightControllerIds\[\]\s*=\s*\{(.*?)\};", text, re.S)
    if not table:
        sys.exit("no FlightControllerIds table in %s" % header)
    ids = [(int(v, 16), int(p, 16)) for v, p in re.findall(r"\{\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*\}",
                                                            table.group(1))]
    if not ids:
        sys.exit("the FlightControllerIds table in %s names no id" % header)
    return ["%04x" % v for v, _ in ids], ["%04x" % p for _, p in ids]


def check(path, header):
    failures = []
    # Rules are applied in the order of their file names; uaccess only works when set before this one.
    if os.path.basename(path) >= "73-seat-late.rules":
        failures.append("%s sorts after 73-seat-late.rules, which applies uaccess" % os.path.basename(path))

    with open(path, encoding="utf-8") as f:
        rules = parse_rules(f.read())

    # A new id in the table that the rule does not name would reach the programs and not the rule: the
    # port would then be refused to the user and claimed by ModemManager.
    wanted_actions = {("TAG", None, "+=", "uaccess"), ("ENV", "ID_MM_DEVICE_IGNORE", "=", "1")}
    for vendor, product in zip(*flight_controller_ids(header)):
        wanted_matches = {("SUBSYSTEM", None, "==", "tty"), ("ATTRS", "idVendor", "==", vendor),
                          ("ATTRS", "idProduct", "==", product)}
        if not any(wanted_matches | wanted_actions <= set(rule) for rule in rules):
            failures.append("no rule matches the flight controller's tty (%s:%s) and both tags it for uaccess "
                            "and hides it from ModemManager" % (vendor, product))

    if shutil.which("udevadm"):
        probe = subprocess.run(["udevadm", "verify", "--help"], capture_output=True)
        if probe.returncode == 0:
            verify = subprocess.run(["udevadm", "verify", path], capture_output=True, text=True)
            if verify.returncode != 0:
                failures.append("udevadm verify: " + verify.stdout + verify.stderr)
    return failures


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    self_test()
    try:
        failures = check(sys.argv[1], sys.argv[2])
    except ValueError as error:
        failures = ["%s: %s" % (sys.argv[1], error)]
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
