#include "firmwarefile.h"

#include <QFile>
#include <QFileInfo>

FirmwareFileProblem readFirmware(const QString &filename, QByteArray *image)
{
    using Kind = FirmwareFileProblem::Kind;
    FirmwareFileProblem problem;
    image->clear();
    const QFileInfo info(filename);
    if (filename.isEmpty()) {
        problem.kind = Kind::NoName;
    } else if (!info.exists()) {
        problem.kind = Kind::Missing;
    } else if (info.isDir()) {
        problem.kind = Kind::Folder;
    } else if (!info.isFile()) {
        problem.kind = Kind::NotRegular;
    } else {
        QFile file(filename);
        if (!file.open(QIODevice::ReadOnly)) {
            // Asked after the failure: a file that is readable but cannot be opened is another matter.
            problem.kind = info.isReadable() ? Kind::CannotOpen : Kind::NotReadable;
            problem.systemError = file.errorString();
            return problem;
        }
        *image = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            problem.kind = Kind::CannotRead;
            problem.systemError = file.errorString();
        } else if (image->isEmpty() && file.size() > 0) {
            // readAll() gives up without an error on a file larger than a byte array can hold.
            problem.kind = Kind::TooLarge;
            problem.size = file.size();
        } else if (image->isEmpty()) {
            problem.kind = Kind::Empty;
        }
    }
    if (!problem.isNone())
        image->clear();
    return problem;
}

QString describeInEnglish(const FirmwareFileProblem &problem, const QString &filename)
{
    using Kind = FirmwareFileProblem::Kind;
    switch (problem.kind) {
    case Kind::None:
        return QString();
    case Kind::NoName:
        return QStringLiteral("no firmware file given");
    case Kind::Missing:
        return QStringLiteral("cannot open %1: no such file").arg(filename);
    case Kind::Folder:
        return QStringLiteral("cannot use %1: it is a folder, not a firmware file").arg(filename);
    case Kind::NotRegular:
        return QStringLiteral("cannot use %1: not a regular file").arg(filename);
    case Kind::NotReadable:
    case Kind::CannotOpen:
        return QStringLiteral("cannot open %1: %2").arg(filename, problem.systemError);
    case Kind::CannotRead:
        return QStringLiteral("cannot read %1: %2").arg(filename, problem.systemError);
    case Kind::TooLarge:
        return QStringLiteral("cannot read %1: it is too large (%2 bytes)").arg(filename).arg(problem.size);
    case Kind::Empty:
        return QStringLiteral("%1 is empty").arg(filename);
    }
    return QString();
}
