#pragma once

#include "failurewords.h"
#include "uploadfailure.h"
#include "uploadoutcome.h"

#include <QString>
#include <QStringList>

// Failure texts on the Qt side. What people read, and what the run log and the diagnostic lines say of a
// failure, is composed by failureWords() (failurewords.h) and rendered here.

// A device's failure as one line in English, as the run log and vpod-upload say it: "writing block 17 of
// 64: The flight controller stopped answering. ..."; linkError is the port's own account of a line that
// failed (Uploader::linkError()). Empty for no failure.
QString failureLine(const UploadFailure &failure, const QString &linkError);

// TEXT in the language of the installed translator (English without one), its values put in.
QString renderWords(const WordsText &text);
// Sentences one after the other: a space between them, none after a full-width stop (Chinese).
QString joinSentences(const QStringList &sentences);
