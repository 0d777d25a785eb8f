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
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

// COM names sort by number, everything else by text.
bool portNameLess(const QString &a, const QString &b)
{
    static const QRegularExpression com(QStringLiteral("^COM(\\d+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto ma = com.match(a);
    const auto mb = com.match(b);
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
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo &a, const PortInfo &b) {
        return portNameLess(a.portName, b.portName);
    });
}

#ifndef Q_OS_WIN
// Windows lists its ports through SetupAPI (portinfo_win.cpp).
QList<PortInfo> listSerialPorts()
{
    QList<PortInfo> ports;
    const auto available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available) {
        PortInfo port;
        port.portName = info.portName();
        port.friendlyName = friendlyNameFor(info.description(), info.manufacturer(), info.portName());
        port.physName = info.systemLocation();
        port.enumName = info.hasVendorIdentifier() ? QStringLiteral("USB") : QString();
        port.vendorId = info.hasVendorIdentifier() ? info.vendorIdentifier() : 0;
        port.productId = info.hasProductIdentifier() ? info.productIdentifier() : 0;
        port.serialNumber = info.serialNumber();
        ports << port;
    }
    sortPorts(ports);
    return ports;
}
#endif

QString devicePath(const PortInfo &port)
{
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
    const QString canonical = QFileInfo(path).canonicalFilePath();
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
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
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
            const QString device =
                sysfs.left(sysfs.indexOf(QLatin1Char('/') + usb + QLatin1Char('/')) + usb.size() + 1);
            QFile bus(device + QStringLiteral("/busnum"));
            QFile number(device + QStringLiteral("/devnum"));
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

QString portIdentity(const QString &path)
{
#ifdef Q_OS_WIN
    QString name = path;
    if (name.startsWith(DeviceNamespace))
        name.remove(0, DeviceNamespace.size());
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
    if (!usb.isEmpty())
        return QStringLiteral("usb:") + usb;
#endif
    return QStringLiteral("char:") + number;
#endif
}
