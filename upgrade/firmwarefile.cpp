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
            problem.systemError = file.errorString().toStdString();
            return problem;
        }
        *image = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            problem.kind = Kind::CannotRead;
            problem.systemError = file.errorString().toStdString();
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
