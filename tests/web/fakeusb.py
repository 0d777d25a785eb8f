"""A flight controller that Chromium lists as a USB serial port, without any hardware.

Chromium on Linux takes a tty only when libudev reports it from sysfs and its major number belongs to a
driver of type "serial" in /proc/tty/drivers. In a private mount (and network) namespace this module puts
in place a stand-in /sys (a tmpfs) with USB CDC devices "ttyACM0"... (by default one: 0483:5740, "STM32
Virtual ComPort"), their udev database entries, a /proc/tty/drivers with the cdc-acm driver's line, and a
/dev of its own whose ttyACM<n> is the pseudo-terminal of a vpod-sim. The browser needs sysfsmagic.so
preloaded (libudev checks that /sys is sysfs). A drone plugged in or pulled out while the browser runs is
told to it as udev tells it, by a udev event on the netlink socket; the namespace has a network of its own,
so that no other listener on the machine hears of these devices. Nothing outside the namespace changes:
every mount goes when its last process ends."""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

ACM_MAJOR = 166
FLIGHT_CONTROLLER = (0x0483, 0x5740, "STM32 Virtual ComPort", "STMicroelectronics", "3560375B3036")
DEBUGGER = (0x0483, 0x374B, "STM32 STLink", "STMicroelectronics", "066DFF515049")


# When udev took the ports in, in microseconds since the boot: libudev tells a port udev has dealt with by it.
INITIALIZED_USEC = "1000000"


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
    """Starts this program again in a mount and a network namespace of its own; returns only when that
    cannot be. The mark carries the process id that exec keeps, so that a child started later is not fooled.
    In the new network only the loopback is there, and it starts down: the site and the browser's driver
    are reached through it."""
    if in_private_mounts():
        bring_up_loopback()
        return
    unshare = shutil.which("unshare")
    if not unshare:
        return
    base = [unshare, "--mount", "--net"] + ([] if os.getuid() == 0 else ["--map-root-user"])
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


def bring_up_loopback():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        if not flags & IFF_UP:
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True, capture_output=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def udev_encode(text):
    return "".join(c if c.isalnum() or c in "-_." else "\\x%02x" % ord(c) for c in text)


def udev_properties(device):
    """What udev's rules would have found out about a USB serial port of this device."""
    vendor, product, model, manufacturer, serial = device
    return {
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


def murmur_hash2(data, seed=0):
    """The 32-bit MurmurHash2 of data as libudev computes it on a little-endian machine: the hash of the
    subsystem that its monitors' socket filter compares."""
    m = 0x5BD1E995
    h = (seed ^ len(data)) & 0xFFFFFFFF
    whole = len(data) - len(data) % 4
    for (k,) in struct.iter_unpack("<I", data[:whole]):
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = ((h * m) & 0xFFFFFFFF) ^ k
    tail = data[whole:]
    if tail:
        h ^= int.from_bytes(tail, "little")
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    return h ^ (h >> 15)


NETLINK_KOBJECT_UEVENT = 15
UDEV_MONITOR_GROUP = 2  # the kernel's own events go to group 1; udev's, after its rules, to group 2
UDEV_MONITOR_MAGIC = 0xFEEDCAFE


def udev_message(properties):
    """One device event as udev sends it to libudev's monitors: a header that the monitors' socket filter
    reads, then the properties, each KEY=value ending in a NUL. No devtype and no tags: the filters of a
    monitor that asks for neither pass it on the subsystem alone."""
    body = b"".join(("%s=%s" % item).encode() + b"\0" for item in properties.items())
    header_size = 40
    # The prefix, the magic and the hashes are in network order; the sizes in the host's.
    return (struct.pack("!8sI", b"libudev", UDEV_MONITOR_MAGIC) +
            struct.pack("=III", header_size, header_size, len(body)) +
            struct.pack("!IIII", murmur_hash2(properties["SUBSYSTEM"].encode()), 0, 0, 0) + body)


def send_udev_event(properties):
    """libudev takes a monitor's message only from uid 0, as its credentials say."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_KOBJECT_UEVENT) as s:
        credentials = struct.pack("iII", os.getpid(), os.getuid(), os.getgid())
        s.sendmsg([udev_message(properties)], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)], 0,
                  (0, UDEV_MONITOR_GROUP))


class FakeUsbRoot:
    """The stand-in /sys, /dev, /run/udev, /proc/tty/drivers and browser policy of one namespace."""

    def __init__(self, devices=(FLIGHT_CONTROLLER,)):
        """devices: one (vendor, product, model, manufacturer, serial) per port, ttyACM0 first."""
        if not in_private_mounts():
            raise RuntimeError("not in a private mount namespace")
        self.devices = {}
        self.bound = {}
        self.seqnum = 0
        self.stage = tempfile.mkdtemp(prefix="vpod-fakeusb-")
        mount("-t", "tmpfs", "-o", "mode=755", "vpod-fakeusb", self.stage)
        self._make_dev()
        self._make_sys()
        self._make_udev()
        for index, device in enumerate(devices):
            self._add_port(index, device)
        self._make_tty_drivers()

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
        mount("--rbind", dev, "/dev")

    def _make_sys(self):
        sysroot = os.path.join(self.stage, "sys")
        os.makedirs(os.path.join(sysroot, "class", "tty"))
        os.makedirs(os.path.join(sysroot, "dev", "char"))
        mount("--bind", sysroot, "/sys")

    def _make_udev(self):
        run = os.path.join(self.stage, "udev")
        os.makedirs(os.path.join(run, "data"))
        # udev counts as running when its control socket's name is there.
        open(os.path.join(run, "control"), "w").close()
        if not os.path.isdir("/run/udev"):
            os.makedirs("/run/udev")
        mount("--bind", run, "/run/udev")

    # The stage is mounted where the system looks (/dev, /sys, /run/udev): what is made in it or taken
    # from it after that is seen there at once.
    def _port_paths(self, index):
        device = os.path.join(self.stage, "sys") + device_dir(index)[len("/sys"):]
        return {
            "device": device,
            "class": os.path.join(self.stage, "sys", "class", "tty", "ttyACM%d" % index),
            "char": os.path.join(self.stage, "sys", "dev", "char", "%d:%d" % (ACM_MAJOR, index)),
            "udev": os.path.join(self.stage, "udev", "data", "c%d:%d" % (ACM_MAJOR, index)),
            "dev": os.path.join(self.stage, "dev", "ttyACM%d" % index),
        }

    def _add_port(self, index, device):
        paths = self._port_paths(index)
        tty_class, char = os.path.dirname(paths["class"]), os.path.dirname(paths["char"])
        write(os.path.join(paths["device"], "uevent"), "MAJOR=%d\nMINOR=%d\nDEVNAME=ttyACM%d\n" % (ACM_MAJOR, index, index))
        write(os.path.join(paths["device"], "dev"), "%d:%d\n" % (ACM_MAJOR, index))
        os.symlink(os.path.relpath(tty_class, paths["device"]), os.path.join(paths["device"], "subsystem"))
        os.symlink(os.path.relpath(paths["device"], tty_class), paths["class"])
        os.symlink(os.path.relpath(paths["device"], char), paths["char"])
        write(paths["udev"], "I:%s\n" % INITIALIZED_USEC +
              "".join("E:%s=%s\n" % kv for kv in udev_properties(device).items()))
        open(paths["dev"], "w").close()
        self.devices[index] = device

    def _remove_port(self, index):
        paths = self._port_paths(index)
        for name in ("class", "char", "udev", "dev"):
            os.remove(paths[name])
        # The USB device goes with its interface and its tty: /sys/.../usb1/1-<n>.
        shutil.rmtree(os.path.dirname(os.path.dirname(os.path.dirname(paths["device"]))))
        del self.devices[index]

    def _announce(self, action, index):
        self.seqnum += 1
        properties = {
            "ACTION": action,
            "DEVPATH": device_dir(index)[len("/sys"):],
            "SUBSYSTEM": "tty",
            "DEVNAME": "/dev/ttyACM%d" % index,
            "SEQNUM": str(self.seqnum),
            "USEC_INITIALIZED": INITIALIZED_USEC,
            "MAJOR": str(ACM_MAJOR),
            "MINOR": str(index),
        }
        properties.update(udev_properties(self.devices[index]))
        send_udev_event(properties)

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

    def plug_in(self, pty, index, device=FLIGHT_CONTROLLER):
        """A device plugged in while the browser runs: its port appears, leads to pty, and udev says "add".
        The browser reads the port's USB parent from /sys when it hears of it, so that comes first."""
        if index in self.devices:
            raise RuntimeError("ttyACM%d is already plugged in" % index)
        self._add_port(index, device)
        self.plug(pty, index)
        self._announce("add", index)

    def pull_out(self, index):
        """The device of ttyACM<index> pulled out: its port goes and udev says "remove". A program that
        holds the port open keeps its terminal, as one holds a tty whose device has gone."""
        self.unplug(index)
        self._announce("remove", index)
        self._remove_port(index)
