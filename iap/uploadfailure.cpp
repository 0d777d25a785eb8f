#include "uploadfailure.h"

QString UploadFailure::describe() const
{
    QString where;
    switch (step) {
    case Step::None:
        return QString();
    case Step::ClearFlag:
        where = QStringLiteral("clear flag");
        break;
    case Step::Erase:
        where = QStringLiteral("erase");
        break;
    case Step::Announce:
        where = QStringLiteral("block count");
        break;
    case Step::Block:
        where = QStringLiteral("block %1 of %2").arg(block).arg(blocks);
        break;
    }

    QString what;
    if (linkLost)
        what = linkError.isEmpty() ? QStringLiteral("the device disconnected")
                                   : QStringLiteral("the device disconnected (%1)").arg(linkError);
    else if (status == -5 && step == Step::Announce)
        // A bootloader refuses a count that its flash cannot hold; reconnecting will not change that.
        what = QStringLiteral("the device refused %1 blocks (%2 bytes): the image may be larger than this "
                              "flight controller's flash, or not firmware for it")
                   .arg(blocks)
                   .arg(imageSize);
    else if (status == -5)
        what = QStringLiteral("wrong acknowledgement");
    else if (timeoutMs % 1000 == 0)
        what = QStringLiteral("no reply within %1 s").arg(timeoutMs / 1000);
    else
        what = QStringLiteral("no reply within %1 ms").arg(timeoutMs);

    // Retries against a line that is gone say nothing about the device.
    if (step == Step::Block && attempts > 1 && !linkLost)
        what += QStringLiteral(" after %1 attempts").arg(attempts);
    return where + QStringLiteral(": ") + what;
}
