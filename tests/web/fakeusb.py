"""A flight controller that Chromium lists as a USB serial port, without any hardware.

Chromium on Linux takes a tty only when libudev reports it from sysfs and its major number belongs to a
driver of type "serial" in /proc/tty/drivers. In a private mount namespace this module puts in place a
stand-in /sys (a tmpfs) with USB CDC devices "ttyACM0"... (by default one: 0483:5740, "STM32 Virtual
ComPort"), their udev database entries, a /proc/tty/drivers with the cdc-acm driver's line, and a /dev of
its own whose ttyACM<n> is the pseudo-terminal of a vpod-sim. The browser needs sysfsmagic.so preloaded (libudev checks that
/sys is sysfs). Nothing outside the namespace changes: every mount goes when its last process ends."""

import os
import shutil
import subprocess
import sys
import tempfile

ACM_MAJOR = 166
FLIGHT_CONTROLLER = (0x0483, 0x5740, "STM32 Virtual ComPort", "STMicroelectronics", "3560375B3036")
DEBUGGER = (0x0483, 0x374B, "STM32 STLink", "STMicroelectronics", "066DFF515049")


def device_dir(index):
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d/1-%d:1.0/tty/ttyACM%d" % (index + 1, index + 1, index)
NAMESPACE_MARK = "VPOD_WEB_PRIVATE_MOUNTS"


def in_private_mounts():
    return os.environ.get(NAMESPACE_MARK) == str(os.getpid())


def no_shared_mounts():
    """True when no mount this process sees passes its changes on to another namespace."""
    with open("/proc/self/mountinfo") as f:
        return not any(" shared:" in line.split(" - ")[0] for line in f)


def reexec_in_private_mounts():
    """Starts this program again in a mount namespace of its own; returns only when that cannot be.
    The mark carries the process id that exec keeps, so that a child started later is not fooled."""
    if in_private_mounts():
        return
    unshare = shutil.which("unshare")
    if not unshare:
        return
    base = [unshare, "--mount"] + ([] if os.getuid() == 0 else ["--map-root-user"])
    args = None
    for propagation in ("private", "unchanged"):
        candidate = base + ["--propagation", propagation]
        # In a chroot the root is no mount point, and making it private fails. There the namespace the
        # chroot runs in may already keep every mount to itself, and then ours stay ours as they are.
        if propagation == "unchanged" and not no_shared_mounts():
            break
        if subprocess.run(candidate + ["true"], capture_output=True).returncode == 0:
            args = candidate
            break
    if not args:
        return
    script = 'export %s=$$; exec "$@"' % NAMESPACE_MARK
    os.execv(unshare, args + ["sh", "-c", script, "sh", sys.executable] + sys.argv)


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True, capture_output=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def udev_encode(text):
    return "".join(c if c.isalnum() or c in "-_." else "\\x%02x" % ord(c) for c in text)


class FakeUsbRoot:
    """The stand-in /sys, /dev, /run/udev, /proc/tty/drivers and browser policy of one namespace."""

    def __init__(self, devices=(FLIGHT_CONTROLLER,)):
        """devices: one (vendor, product, model, manufacturer, serial) per port, ttyACM0 first."""
        if not in_private_mounts():
            raise RuntimeError("not in a private mount namespace")
        self.devices = list(devices)
        self.stage = tempfile.mkdtemp(prefix="vpod-fakeusb-")
        mount("-t", "tmpfs", "-o", "mode=755", "vpod-fakeusb", self.stage)
        self._make_dev()
        self._make_sys()
        self._make_udev_entries()
        self._make_tty_drivers()
        self.bound = {}

    def _make_dev(self):
        dev = os.path.join(self.stage, "dev")
        os.mkdir(dev)
        for name in ("null", "zero", "full", "random", "urandom", "tty"):
            if os.path.exists("/dev/" + name):
                open(os.path.join(dev, name), "w").close()
                mount("--bind", "/dev/" + name, os.path.join(dev, name))
        for name in ("pts", "shm"):
            os.mkdir(os.path.join(dev, name))
        mount("--rbind", "/dev/pts", os.path.join(dev, "pts"))
        mount("-t", "tmpfs", "-o", "mode=1777", "vpod-shm", os.path.join(dev, "shm"))
        # A bound ptmx would look for its pseudo-terminals beside its old place; the link finds them here.
        for name, target in (("ptmx", "pts/ptmx"), ("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, os.path.join(dev, name))
        for index in range(len(self.devices)):
            open(os.path.join(dev, "ttyACM%d" % index), "w").close()
        mount("--rbind", dev, "/dev")

    def _make_sys(self):
        sysroot = os.path.join(self.stage, "sys")
        tty_class = os.path.join(sysroot, "class", "tty")
        char = os.path.join(sysroot, "dev", "char")
        os.makedirs(tty_class)
        os.makedirs(char)
        for index in range(len(self.devices)):
            device = sysroot + device_dir(index)[len("/sys"):]
            write(os.path.join(device, "uevent"), "MAJOR=%d\nMINOR=%d\nDEVNAME=ttyACM%d\n" % (ACM_MAJOR, index, index))
            write(os.path.join(device, "dev"), "%d:%d\n" % (ACM_MAJOR, index))
            os.symlink(os.path.relpath(tty_class, device), os.path.join(device, "subsystem"))
            os.symlink(os.path.relpath(device, tty_class), os.path.join(tty_class, "ttyACM%d" % index))
            os.symlink(os.path.relpath(device, char), os.path.join(char, "%d:%d" % (ACM_MAJOR, index)))
        mount("--bind", sysroot, "/sys")

    def _make_udev_entries(self):
        run = os.path.join(self.stage, "udev")
        for index, (vendor, product, model, manufacturer, serial) in enumerate(self.devices):
            properties = {
                "ID_BUS": "usb",
                "ID_VENDOR_ID": "%04x" % vendor,
                "ID_MODEL_ID": "%04x" % product,
                "ID_MODEL": model.replace(" ", "_"),
                "ID_MODEL_ENC": udev_encode(model),
                "ID_VENDOR": manufacturer,
                "ID_VENDOR_ENC": udev_encode(manufacturer),
                "ID_SERIAL_SHORT": serial,
                "ID_SERIAL": "%s_%s_%s" % (manufacturer, model.replace(" ", "_"), serial),
                "ID_USB_INTERFACE_NUM": "00",
                "ID_USB_DRIVER": "cdc_acm",
            }
            write(os.path.join(run, "data", "c%d:%d" % (ACM_MAJOR, index)),
                  "I:1000000\n" + "".join("E:%s=%s\n" % kv for kv in properties.items()))
        # udev counts as running when its control socket's name is there.
        open(os.path.join(run, "control"), "w").close()
        if not os.path.isdir("/run/udev"):
            os.makedirs("/run/udev")
        mount("--bind", run, "/run/udev")

    def _make_tty_drivers(self):
        with open("/proc/tty/drivers") as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        if not any(line.split()[2:3] == [str(ACM_MAJOR)] for line in lines if len(line.split()) > 2):
            lines.append("acm                  /dev/ttyACM   %d 0-255 serial" % ACM_MAJOR)
        path = os.path.join(self.stage, "tty-drivers")
        write(path, "\n".join(lines) + "\n")
        mount("--bind", path, "/proc/tty/drivers")

    def allow_serial_for(self, origin):
        """Chromium's enterprise policy that lets the page at origin use every port without asking."""
        etc = os.path.join(self.stage, "etc-chromium")
        if os.path.isdir("/etc/chromium"):
            shutil.copytree("/etc/chromium", etc, symlinks=True)
        write(os.path.join(etc, "policies", "managed", "vpod-web-tests.json"),
              '{"SerialAllowAllPortsForUrls": ["%s"]}\n' % origin)
        os.makedirs("/etc/chromium", exist_ok=True)
        mount("--bind", etc, "/etc/chromium")

    def unplug(self, index=0):
        """Leaves /dev/ttyACM<index> the plain file it was made as: listed, but no terminal to open."""
        if self.bound.pop(index, None):
            subprocess.run(["umount", "--lazy", "/dev/ttyACM%d" % index], check=True)

    def plug(self, pty, index=0):
        """Makes /dev/ttyACM<index> the given pseudo-terminal (the device side of a vpod-sim)."""
        path = "/dev/ttyACM%d" % index
        if self.bound.get(index):
            # Lazily: the browser may still hold the last device open, as it would an unplugged one.
            subprocess.run(["umount", "--lazy", path], check=True)
        mount("--bind", pty, path)
        self.bound[index] = pty
