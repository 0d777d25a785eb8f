#pragma once

#include <QByteArray>
#include <QString>

class QTemporaryDir;

// Writes content to name in dir; the file's path, or an empty text when it could not be written.
QString writeTestFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content);
