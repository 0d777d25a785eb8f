/*
 * Builds the record of one upload from its result and from what the session knows of the firmware.
 * Port and outcome go in first, the session's own values after them, then finish(); the clean-up
 * of the texts comes last so that it covers what all these steps wrote.
 */
#include "portresult.h"

#include "hmxfirmwareupgradeworker.h"
#include "systemnames.h"

UploadRecord recordOf(const PortResult &result, const QString &file, qint64 size, const QByteArray &sha256,
                      const QString &station, const QString &firmwareVersion)
{
    UploadRecord record;
    record.setPort(takenPortOf(result.portInfo));
    if (!station.isEmpty())
        record.station = station;
    record.firmwareVersion = firmwareVersion;
    if (result.outcome == PortResult::Outcome::Abandoned) {
        record.outcome = UploadRecord::Outcome::Abandoned;
    } else if (result.outcome == PortResult::Outcome::HeldBack) {
        record.outcome = UploadRecord::Outcome::HeldBack;
        record.message = result.heldBackReason;
    } else {
        record.setOutcome(result.ended);
    }
    // Set after setPort(), so the result's own port name stands even where portInfo was not filled
    // from a listing.
    record.port = result.port;
    record.setFirmwareName(file);
    record.size = size;
    record.sha256 = sha256;
    record.seconds = result.seconds;
    record.finish();
    // Bytes of names that are not UTF-8 go on record as the messages show them, so that the record
    // stays UTF-8.
    for (QString *text : {&record.host, &record.station, &record.port, &record.serialNumber, &record.firmware,
                          &record.firmwarePath, &record.firmwareVersion, &record.step, &record.message})
        *text = withBytesShown(*text);
    return record;
}
