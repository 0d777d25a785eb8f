/*
 * Turns the fields of a stopped upload into one English message made of the step, a colon and the
 * cause. The text is built on each call from the fields as they stand, and nothing is stored or
 * changed. Both public methods return an empty string while the step is None, so a caller can tell
 * success from failure by the text alone.
 */
#include "uploadfailure.h"

#include <QStringList>

namespace {

// Gives bytes 12 05 as "0x12 0x05", padded to two digits; no bytes give an empty string. Without
// the uchar cast, a signed char of 0xff would widen to 0xffffffff.
QString hexBytes(const QByteArray &bytes)
{
    QStringList parts;
    for (char c : bytes)
        parts << QStringLiteral("0x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(' '));
}

// The bootloader's own refusal keeps the acknowledgement's first byte; anything else is not an answer of
// the device's to this request and says nothing about the image.
bool isRefusal(const QByteArray &reply)
{
    // The size test must come first, since at() needs a valid index. So 12 11 counts as a refusal,
    // while 12 10 or a lone 12 does not.
    return reply.size() == 2 && reply.at(0) == 0x12 && reply.at(1) != 0x10;
}

} // namespace

QString UploadFailure::where() const
{
    switch (step) {
    case Step::None:
        return QString();
    case Step::ClearFlag:
        return QStringLiteral("clear flag");
    case Step::Erase:
        return QStringLiteral("erase");
    case Step::Announce:
        return QStringLiteral("block count");
    case Step::Block:
        return QStringLiteral("block %1 of %2").arg(block).arg(blocks);
    case Step::Jump:
        return QStringLiteral("start of the application");
    }
    // Reached only when step holds a value outside the enumeration.
    return QString();
}

QString UploadFailure::describe() const
{
    if (step == Step::None)
        return QString();
    // The local hides the method of the same name, hence the explicit this.
    const QString where = this->where();

    QString what;
    // The first match wins, so the order matters: lost step outranks a failed jump, and both
    // outrank a plain lost link. Any status other than -5 ends in the time-out texts, where 3000
    // reads "3 s" and 1500 reads "1500 ms".
    if (outOfStep)
        what = QStringLiteral("the device's replies got out of step with the %1 sent (a reply came late or twice): "
                              "its flash may not hold the file, so the application was not started; "
                              "reconnect the drone and upload again")
                   .arg(step == Step::Block ? QStringLiteral("blocks") : QStringLiteral("commands"));
    else if (step == Step::Jump)
        what = linkLost ? QStringLiteral("the device disconnected before the jump to the application could be sent "
                                         "(%1); reconnect the drone and upload again")
                              .arg(linkError.isEmpty() ? QStringLiteral("the line went away") : linkError)
                        : QStringLiteral("the jump to the application could not be sent (%1); reconnect the drone "
                                         "and upload again")
                              .arg(linkError.isEmpty() ? QStringLiteral("write error") : linkError);
    else if (linkLost)
        what = linkError.isEmpty() ? QStringLiteral("the device disconnected")
                                   : QStringLiteral("the device disconnected (%1)").arg(linkError);
    else if (status == -5 && step == Step::Announce && isRefusal(reply))
        // A bootloader refuses a count that its flash cannot hold; reconnecting will not change that.
        what = QStringLiteral("the device refused %1 blocks (%2 bytes) with %3: the image may be larger than "
                              "this flight controller's flash, or not firmware for it")
                   .arg(blocks)
                   .arg(imageSize)
                   .arg(hexBytes(reply));
    else if (status == -5)
        what = reply.isEmpty() ? QStringLiteral("wrong acknowledgement")
                               : QStringLiteral("wrong acknowledgement (%1)").arg(hexBytes(reply));
    else if (timeoutMs % 1000 == 0)
        what = QStringLiteral("no reply within %1 s").arg(timeoutMs / 1000);
    else
        what = QStringLiteral("no reply within %1 ms").arg(timeoutMs);

    // Retries against a line that is gone say nothing about the device.
    if (step == Step::Block && attempts > 1 && !linkLost && !outOfStep)
        what += QStringLiteral(" after %1 attempts").arg(attempts);
    return where + QStringLiteral(": ") + what;
}
