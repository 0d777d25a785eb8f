#include "portresult.h"

#include "hmxfirmwareupgradeworker.h"
#include "systemnames.h"

UploadRecord recordOf(const PortResult &result, const QString &file, qint64 size, const QByteArray &sha256)
{
    UploadRecord record;
    record.setPort(takenPortOf(result.portInfo));
    record.port = result.port;
    record.firmware = file;
    record.size = size;
    record.sha256 = sha256;
    switch (result.outcome) {
    case PortResult::Outcome::Succeeded:
        record.outcome = UploadRecord::Outcome::Succeeded;
        break;
    case PortResult::Outcome::Failed:
        record.setOutcome(result.ended);
        record.port = result.port;
        break;
    case PortResult::Outcome::Abandoned:
        record.outcome = UploadRecord::Outcome::Abandoned;
        break;
    }
    record.seconds = result.seconds;
    record.finish();
    // Bytes of names that are not UTF-8 go on record as the messages show them, so that the record
    // stays UTF-8.
    for (QString *text :
         {&record.host, &record.port, &record.serialNumber, &record.firmware, &record.step, &record.message})
        *text = withBytesShown(*text);
    return record;
}
