#include "usbids.h"

#include <QRegularExpression>

namespace {

int hexField(const QString &id, const QRegularExpression &field)
{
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
    if (ids.vendorId == 0 || ids.productId == 0)
        return {};
    return ids;
}
