/*
 * Finds USB vendor and product ids in Windows id strings by pattern, and takes the serial number
 * from the last part of an instance id. The serial path leans on the id path: the middle part must
 * yield both ids first.
 */
#include "usbids.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

int hexField(const QString &id, const QRegularExpression &field)
{
    // The captured group is four hex digits: "0483" gives 1155.
    const QRegularExpressionMatch match = field.match(id);
    return match.hasMatch() ? match.captured(1).toInt(nullptr, 16) : 0;
}

} // namespace

UsbIds usbIdsFromHardwareId(const QString &hardwareId)
{
    // Bus drivers join the fields with "&" (usbser) or "+" (FTDI); a field never runs on into the next.
    static const QRegularExpression vid(QStringLiteral("(?:^|[\\\\&+])VID_([0-9A-F]{4})(?![0-9A-F])"),
                                        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression pid(QStringLiteral("(?:^|[\\\\&+])PID_([0-9A-F]{4})(?![0-9A-F])"),
                                        QRegularExpression::CaseInsensitiveOption);
    UsbIds ids;
    ids.vendorId = hexField(hardwareId, vid);
    ids.productId = hexField(hardwareId, pid);
    // One id without the other counts as none, so testing vendorId alone is enough for callers.
    if (ids.vendorId == 0 || ids.productId == 0)
        return {};
    return ids;
}

QString usbSerialFromInstanceId(const QString &instanceId)
{
    const QStringList parts = instanceId.split(QLatin1Char('\\'));
    if (parts.size() != 3 || usbIdsFromHardwareId(parts.at(1)).vendorId == 0)
        return QString();
    const QString &serial = parts.at(2);
    return serial.contains(QLatin1Char('&')) ? QString() : serial;
}
