#pragma once

#include <QList>
#include <QString>

#include <optional>

// One present serial port, as the worker sees it.
struct PortInfo
{
    QString portName;     // COM3, ttyACM0, or a full device path given by the user
    QString friendlyName; // what the system shows the user
    QString physName;     // the system's location of the device
    QString enumName;     // the bus or driver that enumerated it
    int vendorId = 0;
    int productId = 0;
    QString serialNumber; // the USB device's serial number; empty when it reports none
};

// The present ports, ordered by port name ("COM" names by their number).
QList<PortInfo> listSerialPorts();

// Orders ports by name, "COM" names by their number.
void sortPorts(QList<PortInfo> &ports);

// The path that opens a port: "\\.\" and the name on Windows, the device file elsewhere. A full path
// is used as it is.
QString devicePath(const PortInfo &port);

// Where a port the user names is. A full path is taken as it is. A name that exists as given, relative
// to the current folder, is that file (as an absolute path); else a bare name is the system's port of
// that name: /dev/NAME on Linux when it is there, the COM namespace on Windows. A name found nowhere
// comes back as it is, for the messages to name it as the user wrote it.
QString resolvePortPath(const QString &name);

// How the names users type for a port meet the system's listing.
enum class PortNaming
{
    Files,  // a device file: a link to it, or another path of the same file, is the same port
    Windows // COM names: "COM5", "com5" and "\\.\COM5" are one port
};
#ifdef Q_OS_WIN
constexpr PortNaming SystemPortNaming = PortNaming::Windows;
#else
constexpr PortNaming SystemPortNaming = PortNaming::Files;
#endif

// The listed port that a path from resolvePortPath() names, so that a port the user names keeps what
// the system knows of it (serial number, USB id). With Files it keeps the name given (a link in
// /dev/serial/by-id stays that link); with Windows it takes the system's name (COM5, whichever way it
// was typed). Empty when the listing has no such port.
std::optional<PortInfo> listedPort(const QString &path, const QList<PortInfo> &listed,
                                   PortNaming naming = SystemPortNaming);

// A port the listing does not know, by the path the user gave: a simulator's pseudo-terminal, say.
PortInfo unlistedPort(const QString &path);

// The device that a port's path leads to, whatever the name (the device file, a link to it in
// /dev/serial/by-id or by-path): two paths of one identity are one device, to be written once. On Linux
// a USB device is known by its place on the bus, so that all its ttys are one; another device by its
// device number, a file by its own identity; on Windows a COM port by its name. Empty when the path
// leads to nothing there.
QString portIdentity(const QString &path);

// Which plug-in of a device the path leads to now: unlike portIdentity(), it changes when a device is
// pulled out and another (or the same) plugged in, at the same place and under the same name, however
// fast. On Linux a USB device's bus and device numbers (the device number grows with every enumeration),
// else the device number and the device file's own identity (the system makes the file anew for each
// device); on Windows the COM name, which tells no plug-in from the next. Empty when the path leads to
// nothing there.
QString plugIdentity(const QString &path);

// A USB device's place on the bus ("1-2.3": bus 1, port 2, then port 3 of a hub) in the resolved sysfs
// path of one of its ttys; empty when the path lies under no USB device.
QString usbLocationInSysfsPath(const QString &path);

// What the kernel itself knows of a USB port, read from sysfs under `sysfsRoot` ("/sys" on a running
// system): the USB device above class/tty/NAME/device, with its ids, strings and serial number. The
// listing takes it where udev has told nothing (no udevd, a container given a device, a chroot). Empty
// (vendorId 0) for a port on no USB device or under a root that does not hold it.
struct SysfsUsbDevice
{
    int vendorId = 0;
    int productId = 0;
    QString manufacturer;
    QString product;
    QString serialNumber;
};
SysfsUsbDevice usbDeviceInSysfs(const QString &sysfsRoot, const QString &ttyName);

// What the system's listing (QSerialPortInfo: udev, where it runs) says of one port.
struct ListedFacts
{
    QString portName;
    QString location; // the device file
    QString description;
    QString manufacturer;
    int vendorId = 0;
    int productId = 0;
    QString serialNumber;
};

// The port of those facts; where they leave the USB id, names or serial number empty, the kernel's
// account under `sysfsRoot` fills them in.
PortInfo portFromListing(ListedFacts facts, const QString &sysfsRoot);

// Friendly name from what the system reports: description and manufacturer, then the name in
// parentheses (the form Windows shows is the description followed by " (COMn)").
QString friendlyNameFor(const QString &description, const QString &manufacturer, const QString &portName);
