#include "failuretext.h"

#include <QCoreApplication>

QString failureLine(const UploadFailure &failure, const QString &linkError)
{
    if (failure.step == UploadFailure::Step::None)
        return QString();
    UploadOutcome outcome;
    outcome.kind = UploadOutcome::Kind::DeviceFailed;
    outcome.failure = failure;
    outcome.linkError = linkError.toStdString();
    return QString::fromStdString(englishSummary(failureWords(outcome)));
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
