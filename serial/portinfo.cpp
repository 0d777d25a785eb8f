/*
 * Turns what the system says of serial ports into PortInfo values and matches the paths users type
 * against them. Outside Windows, a listing runs from QSerialPortInfo through portFromListing(),
 * which turns to usbDeviceInSysfs() for missing facts, and ends in sortPorts(). A typed name goes
 * through resolvePortPath() first and then listedPort(), with unlistedPort() for a path the
 * listing lacks. Outside Windows, portIdentity() and plugIdentity() ask the file system anew at
 * each call, so they follow the device and not an earlier listing.
 */
#include "portinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#ifndef Q_OS_WIN
#include <QSerialPortInfo>

#include <sys/stat.h>
#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif
#endif

#include <algorithm>

namespace {

const QLatin1String DeviceNamespace("\\\\.\\");

bool isFullPath(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) || name.startsWith(DeviceNamespace);
}

// A COM port's name whichever way it is written: without the device namespace, any case.
bool sameWindowsPort(QString a, QString b)
{
    if (a.startsWith(DeviceNamespace))
        a.remove(0, DeviceNamespace.size());
    if (b.startsWith(DeviceNamespace))
        b.remove(0, DeviceNamespace.size());
    // An empty name, or the bare prefix, matches nothing, not even another empty one.
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

// COM names sort by number, everything else by text.
bool portNameLess(const QString &a, const QString &b)
{
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto ma = com.match(a);
    const auto mb = com.match(b);
    // Both must be COM names for the numbers to count: COM9 comes before COM10, where text order
    // would put COM10 first.
    if (ma.hasMatch() && mb.hasMatch())
        return ma.captured(1).toULongLong() < mb.captured(1).toULongLong();
    return a < b;
}

} // namespace

QString friendlyNameFor(const QString &description, const QString &manufacturer, const QString &portName)
{
    QStringList parts;
    if (!description.isEmpty())
        parts << description;
#ifndef Q_OS_WIN
    // A description that already holds the manufacturer isn't given it twice: "Acme Board" by
    // "Acme" on ttyACM0 becomes "Acme Board (ttyACM0)". The test is case-sensitive.
    if (!manufacturer.isEmpty() && !description.contains(manufacturer))
        parts << manufacturer;
#else
    Q_UNUSED(manufacturer)
#endif
    parts << QStringLiteral("(%1)").arg(portName);
    return parts.join(QLatin1Char(' '));
}

void sortPorts(QList<PortInfo> &ports)
{
    // Stable, so names that compare equal, such as COM3 and com3, keep the order they came in.
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo &a, const PortInfo &b) {
        return portNameLess(a.portName, b.portName);
    });
}

SysfsUsbDevice usbDeviceInSysfs(const QString &sysfsRoot, const QString &ttyName)
{
    SysfsUsbDevice usb;
    // The name becomes one folder of the sysfs path; a slash in it would lead to some other place.
    if (ttyName.isEmpty() || ttyName.contains(QLatin1Char('/')))
        return usb;
    // Resolved like dir below, so that the prefix test in the loop holds even when the root is
    // given through a link.
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    // A CDC ACM tty hangs off the device's interface, a USB serial adapter's one level further down
    // (the interface, then the adapter's port): the device is the first folder above with a vendor id
    // and a place on the bus as its name (the root hub above it has a vendor id too).
    QString dir = QFileInfo(sysfsRoot + QStringLiteral("/class/tty/") + ttyName + QStringLiteral("/device"))
                      .canonicalFilePath();
    // Captures dir by reference, so each call reads from the folder the climb has reached. A
    // missing file gives an empty string, which then fails the number conversion.
    auto attribute = [&dir](const char *name) {
        QFile file(dir + QLatin1Char('/') + QLatin1String(name));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(file.readAll()).trimmed();
    };
    // Tries the tty's device folder and at most two above it. For ".../1-2/1-2:1.0" the second try
    // finds "1-2"; for ".../1-2/1-2:1.0/ttyUSB0" the third does. The slash after the root keeps
    // "/sysx" from passing as lying under "/sys".
    for (int up = 0; up < 3 && !dir.isEmpty() && !root.isEmpty() && dir.startsWith(root + QLatin1Char('/'));
         ++up) {
        bool vendorOk = false;
        bool productOk = false;
        const int vendor = attribute("idVendor").toInt(&vendorOk, 16);
        const int product = attribute("idProduct").toInt(&productOk, 16);
        // The location must be the folder's own name: "1-2:1.0" has the location "1-2" from its
        // parent and is passed over, and a root hub such as "usb1" has none.
        if (vendorOk && productOk && vendor > 0 && !usbLocationInSysfsPath(dir).isEmpty() &&
            usbLocationInSysfsPath(dir) == QFileInfo(dir).fileName()) {
            usb.vendorId = vendor;
            usb.productId = product;
            usb.manufacturer = attribute("manufacturer");
            usb.product = attribute("product");
            usb.serialNumber = attribute("serial");
            return usb;
        }
        dir = QFileInfo(dir).path();
    }
    return usb;
}

PortInfo portFromListing(ListedFacts facts, const QString &sysfsRoot)
{
    // A port the listing describes in these three respects costs no sysfs read; a missing
    // manufacturer alone doesn't cause one.
    if (facts.vendorId == 0 || facts.serialNumber.isEmpty() || facts.description.isEmpty()) {
        const SysfsUsbDevice usb = usbDeviceInSysfs(sysfsRoot, facts.portName);
        // The kernel's account is taken whole or not at all, so that the ids and the serial number never
        // come from two devices.
        if (usb.vendorId != 0 &&
            (facts.vendorId == 0 || (facts.vendorId == usb.vendorId && facts.productId == usb.productId))) {
            // If the listing had ids, they equal these by now, so this changes them only where the
            // vendor id was 0. The texts below are filled only where empty: what the listing said
            // stays.
            facts.vendorId = usb.vendorId;
            facts.productId = usb.productId;
            if (facts.serialNumber.isEmpty())
                facts.serialNumber = usb.serialNumber;
            if (facts.description.isEmpty())
                facts.description = usb.product;
            if (facts.manufacturer.isEmpty())
                facts.manufacturer = usb.manufacturer;
        }
    }
    PortInfo port;
    port.portName = facts.portName;
    // Has to come after the filling above, so that names found in sysfs reach the friendly name.
    port.friendlyName = friendlyNameFor(facts.description, facts.manufacturer, facts.portName);
    port.physName = facts.location;
    port.enumName = facts.vendorId != 0 ? QStringLiteral("USB") : QString();
    port.vendorId = facts.vendorId;
    port.productId = facts.productId;
    port.serialNumber = facts.serialNumber;
    return port;
}

#ifndef Q_OS_WIN
// Windows lists its ports through SetupAPI (portinfo_win.cpp).
QList<PortInfo> listSerialPorts()
{
    QList<PortInfo> ports;
    const auto available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available) {
        ListedFacts facts;
        facts.portName = info.portName();
        facts.location = info.systemLocation();
        facts.description = info.description();
        facts.manufacturer = info.manufacturer();
        // 0 stands for "no id", which is what portFromListing() tests before it looks in sysfs.
        facts.vendorId = info.hasVendorIdentifier() ? info.vendorIdentifier() : 0;
        facts.productId = info.hasProductIdentifier() ? info.productIdentifier() : 0;
        facts.serialNumber = info.serialNumber();
        ports << portFromListing(facts, QStringLiteral("/sys"));
    }
    sortPorts(ports);
    return ports;
}
#endif

QString devicePath(const PortInfo &port)
{
    // Comes before physName on purpose: listedPort() may have put the user's own path in portName,
    // and the port is then opened by that path.
    if (isFullPath(port.portName))
        return port.portName;
#ifdef Q_OS_WIN
    return QStringLiteral("\\\\.\\") + port.portName;
#else
    if (!port.physName.isEmpty())
        return port.physName;
    return QStringLiteral("/dev/") + port.portName;
#endif
}

std::optional<PortInfo> listedPort(const QString &path, const QList<PortInfo> &listed, PortNaming naming)
{
    if (naming == PortNaming::Windows) {
        for (const PortInfo &port : listed) {
            if (sameWindowsPort(port.portName, path))
                return port;
        }
        return std::nullopt;
    }
    // Empty when the path leads to nothing; the loop then compares by text alone, since otherwise
    // two dead paths, both resolving to empty, would count as one port.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // Each port is a copy, so renaming it below leaves the caller's list as it was.
    for (PortInfo port : listed) {
        const QString location = devicePath(port);
        if (port.portName == path || location == path ||
            (!canonical.isEmpty() && QFileInfo(location).canonicalFilePath() == canonical)) {
            port.portName = path;
            return port;
        }
    }
    return std::nullopt;
}

// The USB ids stay 0 and the serial number empty. With physName set too, devicePath() gives back
// the path as typed outside Windows, even when it is not a full one.
PortInfo unlistedPort(const QString &path)
{
    PortInfo port;
    port.portName = path;
    port.friendlyName = path;
    port.physName = path;
    return port;
}

QString resolvePortPath(const QString &name)
{
    if (name.isEmpty() || isFullPath(name))
        return name;
#ifdef Q_OS_WIN
    // COM1 to COM9 and their like name devices whatever the current folder holds; devicePath() puts
    // them in the device namespace.
    return name;
#else
    const QFileInfo given(name);
    // exists() follows links and is false for a dangling one; isSymLink() keeps such a link as the
    // place meant instead of trying /dev.
    if (given.exists() || given.isSymLink())
        return given.absoluteFilePath();
    // "./x" and "../x" name a place of their own.
    if (name.startsWith(QLatin1String("./")) || name.startsWith(QLatin1String("../")))
        return name;
    const QString system = QStringLiteral("/dev/") + name;
    return QFileInfo::exists(system) ? system : name;
#endif
}

QString usbLocationInSysfsPath(const QString &path)
{
    // The USB device is the last part of the form BUS-PORT[.PORT...]; its interfaces ("1-2:1.0") and the
    // tty below them come after it.
    static const QRegularExpression device(QStringLiteral("^\\d+-\\d+(\\.\\d+)*$"));
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Searches from the end, so a device behind a hub wins over the hub:
    // ".../1-2/1-2.3/1-2.3:1.0/tty/ttyACM0" gives "1-2.3", not "1-2".
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (device.match(*part).hasMatch())
            return *part;
    }
    return QString();
}

QString plugIdentity(const QString &path)
{
#ifdef Q_OS_WIN
    return portIdentity(path);
#else
    struct stat info;
    // stat() follows links, so a link and the device file it leads to give the same numbers.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    // Serves as the whole answer for a device off the USB bus, and as the tail of the USB form,
    // where it tells apart several ttys of one device.
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(quint64(info.st_rdev))
                             .arg(quint64(info.st_dev))
                             .arg(quint64(info.st_ino));
#ifdef Q_OS_LINUX
    if (S_ISCHR(info.st_mode)) {
        const QString sysfs =
            QFileInfo(QStringLiteral("/sys/dev/char/%1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev)))
                .canonicalFilePath();
        const QString usb = usbLocationInSysfsPath(sysfs);
        if (!usb.isEmpty()) {
            // Cuts the path just after the device's folder: in ".../1-2/1-2:1.0/tty/ttyACM0" the
            // search finds "/1-2/", and 3 + 1 characters more take in the slash and "1-2". The
            // slashes on both sides keep "1-2:1.0" from matching.
            const QString device =
                sysfs.left(sysfs.indexOf(QLatin1Char('/') + usb + QLatin1Char('/')) + usb.size() + 1);
            QFile bus(device + QStringLiteral("/busnum"));
            QFile number(device + QStringLiteral("/devnum"));
            // Both numbers are needed; if either file can't be opened, the answer falls back to
            // the device file's numbers.
            if (bus.open(QIODevice::ReadOnly) && number.open(QIODevice::ReadOnly))
                return QStringLiteral("usb:%1:%2:%3")
                    .arg(QString::fromLatin1(bus.readAll().trimmed()),
                         QString::fromLatin1(number.readAll().trimmed()), file);
        }
    }
#endif
    return file;
#endif
}

// The prefixes "com:", "file:", "usb:" and "char:" keep identities of different kinds from ever
// comparing equal.
QString portIdentity(const QString &path)
{
#ifdef Q_OS_WIN
    QString name = path;
    if (name.startsWith(DeviceNamespace))
        name.remove(0, DeviceNamespace.size());
    // Upper case makes "com5" and "\\.\COM5" both "com:COM5"; the bare prefix gives an empty
    // identity.
    return name.isEmpty() ? QString() : QStringLiteral("com:") + name.toUpper();
#else
    struct stat info;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    if (!S_ISCHR(info.st_mode))
        return QStringLiteral("file:%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
    const QString number = QStringLiteral("%1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev));
#ifdef Q_OS_LINUX
    const QString usb =
        usbLocationInSysfsPath(QFileInfo(QStringLiteral("/sys/dev/char/") + number).canonicalFilePath());
    // The tty's own number is left out here, so a board with two ttys at "1-2" gives "usb:1-2" for
    // both.
    if (!usb.isEmpty())
        return QStringLiteral("usb:") + usb;
#endif
    return QStringLiteral("char:") + number;
#endif
}
