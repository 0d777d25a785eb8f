"""Boots the real-USB guest once and runs its table of scenarios (tests/usb/scenarios) in it.

The guest is Debian 12's own kernel under qemu-system-x86_64
without KVM (TCG) and with this machine's root shared read-only over 9p, so that it runs the build tree's
programs as they are.
scripts/usb-setup installs QEMU and makes the guest's boot files (tests/usb/make-guest). Exit status: 0
every scenario passed, 1 one failed or the guest did not finish, 77 (skipped) when this machine cannot run
the guest and the tests are not required (VPOD_USB_TESTS=required, as scripts/test sets it)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(reason):
    if os.environ.get("VPOD_USB_TESTS") == "required":
        print("usb: cannot run the guest: %s" % reason)
        sys.exit(1)
    print("usb: skipped: %s" % reason)
    sys.exit(SKIP)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--timeout", type=int, default=900)
    args = parser.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("qemu-system-x86_64 is not installed (scripts/usb-setup installs it)")
    cache = os.environ.get("VPOD_USB_GUEST") or os.path.expanduser("~/.cache/vpod-uploader/usb-guest")
    guest = os.path.join(cache, "current")
    if not os.path.exists(os.path.join(guest, "ready")):
        skip("no guest in %s (scripts/usb-setup makes it)" % cache)
    if os.uname().machine != "x86_64":
        skip("the guest runs this machine's programs, which must be x86-64")

    results = tempfile.mkdtemp(prefix="vpod-usb-")
    try:
        script = os.path.join(os.path.abspath(args.source), "tests", "usb", "scenarios")
        guest_args = " ".join([os.path.abspath(args.build), "/run/vpod-results", os.path.realpath(guest) + "/udev"])
        command = [qemu, "-machine", "pc", "-m", "1024", "-smp", "2", "-display", "none", "-monitor", "none",
                   "-serial", "file:%s/console.log" % results, "-no-reboot",
                   "-kernel", os.path.join(guest, "vmlinuz"), "-initrd", os.path.join(guest, "initramfs.gz"),
                   "-append", 'console=ttyS0 quiet panic=-1 vpod_script=%s vpod_args="%s"' % (script, guest_args),
                   "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                   "-virtfs", "local,path=%s,mount_tag=results,security_model=none" % results]
        # TCG, also where /dev/kvm is there: a nested or restricted KVM may hang the guest, and the
        # timings stay comparable from machine to machine.
        command[1:1] = ["-accel", "tcg"]
        start = time.monotonic()
        try:
            run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=args.timeout)
            if run.returncode != 0:
                print(run.stdout + run.stderr)
                if "Could not" in run.stderr or "failed to initialize" in run.stderr:
                    skip("QEMU does not start here: %s" % run.stderr.strip().splitlines()[-1])
        except subprocess.TimeoutExpired:
            print("usb: the guest did not finish within %d s" % args.timeout)
        elapsed = time.monotonic() - start

        def show(name):
            path = os.path.join(results, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    return f.read()
            return ""

        lines = show("results").splitlines()
        print("== the guest's log\n" + show("guest.log"))
        print("== results (the guest ran %.0f s)" % elapsed)
        print("\n".join(lines))
        failed = [line for line in lines if line.startswith("FAIL ")]
        passed = [line for line in lines if line.startswith("ok ")]
        if not lines or lines[-1] != "done":
            print("== the guest did not finish its table; its console:\n" + show("console.log")[-6000:])
            return 1
        return 1 if failed or not passed else 0
    finally:
        shutil.rmtree(results, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
