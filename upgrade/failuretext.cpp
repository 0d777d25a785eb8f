/*
 * Turns failures into text for people and logs: words composed elsewhere are translated, filled
 * with their values and joined into running sentences.
 */
#include "failuretext.h"

#include "porttexts.h"

#include <QCoreApplication>

QString failureLine(const UploadFailure &failure, const QString &linkError)
{
    if (failure.step == UploadFailure::Step::None)
        return QString();
    UploadOutcome outcome;
    // failureWords() takes a whole outcome, so the bare failure is wrapped in one of kind
    // DeviceFailed.
    outcome.kind = UploadOutcome::Kind::DeviceFailed;
    outcome.failure = failure;
    outcome.linkError = linkError.toStdString();
    return QString::fromStdString(englishSummary(failureWords(outcome)));
}

QString renderWords(const WordsText &text)
{
    if (text.empty())
        return QString();
    // A value may be the port's own words for what went wrong: those are in the user's language too.
    std::vector<std::string> args;
    args.reserve(text.args.size());
    for (const std::string &arg : text.args)
        args.push_back(QCoreApplication::translate(PortTextsContext, arg.c_str()).toStdString());
    // The source text is the translator's key, so it is looked up with its placeholders still in
    // it and filled afterwards.
    return QString::fromStdString(
        fillArgs(QCoreApplication::translate(FailureWordsContext, text.source).toStdString(), args));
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
