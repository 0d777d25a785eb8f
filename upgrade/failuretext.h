#pragma once

#include "failurewords.h"
#include "uploadfailure.h"

#include <QString>
#include <QStringList>

// Failure texts on the Qt side. What people read is composed by failureWords() (failurewords.h) and
// rendered here; the run log keeps, beside it, the protocol's own terse account.

// The step that failed in the protocol's terms: "erase", "block 17 of 64", ...; empty for a success.
QString failureWhere(const UploadFailure &failure);
// The run log's account of a failure: "erase: no reply within 20 s", "block 17 of 64: wrong
// acknowledgement (0x12 0x11) after 6 attempts", ...; linkError is the port's own account of a line that
// failed (Uploader::linkError()).
QString describeFailure(const UploadFailure &failure, const QString &linkError);

// TEXT in the language of the installed translator (English without one), its values put in.
QString renderWords(const WordsText &text);
// Sentences one after the other: a space between them, none after a full-width stop (Chinese).
QString joinSentences(const QStringList &sentences);
