#include "failuretext.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

QString hexBytes(const UploadFailure &failure)
{
    QStringList parts;
    for (int i = 0; i < failure.replySize; ++i)
        parts << QStringLiteral("0x%1").arg(uint(failure.reply[std::size_t(i)]), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(' '));
}

// The bootloader's own refusal keeps the acknowledgement's first byte; anything else is not an answer of
// the device's to this request and says nothing about the image.
bool isRefusal(const UploadFailure &failure)
{
    return failure.replySize == 2 && failure.reply[0] == 0x12 && failure.reply[1] != 0x10;
}

} // namespace

QString failureWhere(const UploadFailure &failure)
{
    using Step = UploadFailure::Step;
    switch (failure.step) {
    case Step::None:
        return QString();
    case Step::ClearFlag:
        return QStringLiteral("clear flag");
    case Step::Erase:
        return QStringLiteral("erase");
    case Step::Announce:
        return QStringLiteral("block count");
    case Step::Block:
        return QStringLiteral("block %1 of %2").arg(failure.block).arg(failure.blocks);
    case Step::Jump:
        return QStringLiteral("start of the application");
    }
    return QString();
}

QString describeFailure(const UploadFailure &failure, const QString &linkError)
{
    using Step = UploadFailure::Step;
    using Cause = UploadFailure::Cause;
    if (failure.step == Step::None)
        return QString();
    const QString where = failureWhere(failure);

    QString what;
    if (failure.cause == Cause::OutOfStep)
        what = QStringLiteral(
                   "the device's replies got out of step with the %1 sent (a reply came late or twice): "
                   "its flash may not hold the file, so the application was not started; "
                   "reconnect the drone and upload again")
                   .arg(failure.step == Step::Block ? QStringLiteral("blocks") : QStringLiteral("commands"));
    else if (failure.step == Step::Jump)
        what =
            failure.cause == Cause::LinkLost
                ? QStringLiteral("the device disconnected before the jump to the application could be sent "
                                 "(%1); reconnect the drone and upload again")
                      .arg(linkError.isEmpty() ? QStringLiteral("the line went away") : linkError)
                : QStringLiteral("the jump to the application could not be sent (%1); reconnect the drone "
                                 "and upload again")
                      .arg(linkError.isEmpty() ? QStringLiteral("write error") : linkError);
    else if (failure.cause == Cause::LinkLost)
        what = linkError.isEmpty() ? QStringLiteral("the device disconnected")
                                   : QStringLiteral("the device disconnected (%1)").arg(linkError);
    else if (failure.status == -5 && failure.step == Step::Announce && isRefusal(failure))
        // A bootloader refuses a count that its flash cannot hold; reconnecting will not change that.
        what = QStringLiteral("the device refused %1 blocks (%2 bytes) with %3: the image may be larger than "
                              "this flight controller's flash, or not firmware for it")
                   .arg(failure.blocks)
                   .arg(failure.imageSize)
                   .arg(hexBytes(failure));
    else if (failure.status == -5)
        what = failure.replySize == 0 ? QStringLiteral("wrong acknowledgement")
                                      : QStringLiteral("wrong acknowledgement (%1)").arg(hexBytes(failure));
    else if (failure.timeoutMs % 1000 == 0)
        what = QStringLiteral("no reply within %1 s").arg(failure.timeoutMs / 1000);
    else
        what = QStringLiteral("no reply within %1 ms").arg(failure.timeoutMs);

    // Retries against a line that is gone say nothing about the device.
    if (failure.step == Step::Block && failure.attempts > 1 && failure.cause != Cause::LinkLost &&
        failure.cause != Cause::OutOfStep)
        what += QStringLiteral(" after %1 attempts").arg(failure.attempts);
    return where + QStringLiteral(": ") + what;
}

QString renderWords(const WordsText &text)
{
    if (text.empty())
        return QString();
    return QString::fromStdString(
        fillArgs(QCoreApplication::translate(FailureWordsContext, text.source).toStdString(), text.args));
}

QString joinSentences(const QStringList &sentences)
{
    QString text;
    for (const QString &sentence : sentences) {
        if (!text.isEmpty() && !text.endsWith(QChar(0x3002)))
            text += QLatin1Char(' ');
        text += sentence;
    }
    return text;
}
