#pragma once

#include "uploadoutcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// What one finished upload leaves behind, so that a workshop can later show which drone got which
// firmware. The fields go out in this order, under these names (JSON key = CSV column):
// time, host, port, serial, usb, firmware, size, sha256, outcome, step, message, seconds.
struct UploadRecord
{
    enum class Outcome { Succeeded, Failed, Abandoned, HeldBack };

    QDateTime time;        // when the upload ended; finish() sets it to now when left invalid
    QString host;          // this machine's name
    QString port;          // the device path written to
    QString serialNumber;  // the USB serial number; may be empty
    int vendorId = 0;      // 0: not a USB device, or unknown
    int productId = 0;
    QString firmware;      // the firmware file as the user named it; written with the system's separators
    qint64 size = 0;       // bytes of the image sent
    QByteArray sha256;     // of the image sent, lowercase hex
    Outcome outcome = Outcome::Failed;
    QString step;          // the step that failed; empty on success
    QString message;       // why it failed or was held back; empty on success
    double seconds = 0;    // how long the upload took

    UploadRecord();        // host = this machine

    // port = the path it was opened by, with its serial number and USB ids.
    void setPort(const TakenPort &port);
    // firmware = file, with the size and SHA-256 of image.
    void setImage(const QString &file, const QByteArray &image);
    // The outcome, with the step and the message in English (a workshop's common language): what
    // happened, the time-out, the bytes that came, the attempts. The port and the seconds too, when the
    // run took a port.
    void setOutcome(const UploadOutcome &outcome);
    // Stamps the time of the end (UTC now) unless one has been set.
    void finish();
};

// "ok", "failed", "abandoned".
QString outcomeName(UploadRecord::Outcome outcome);

// One compact JSON object with the fields in their order, UTF-8, no line break at the end. Texts
// with characters that UTF-8 cannot carry (lone surrogates, as undecodable bytes of file names
// become) are written as QString::toUtf8 gives them, so the object always parses.
QByteArray recordJson(const UploadRecord &record);
// The CSV header line, without its line break.
QByteArray recordCsvHeader();
// One CSV row with RFC 4180 quoting (a field holding a comma, a quote or a line break is quoted,
// its quotes doubled), UTF-8, without its line break. Seconds have three decimals.
QByteArray recordCsvRow(const UploadRecord &record);

// Whether bytes begin as a record file does (the CSV header, or a JSON line of a record): no firmware
// image does.
bool beginsLikeRecord(const QByteArray &bytes);
