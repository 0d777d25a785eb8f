#pragma once

#include "uploadoutcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QList>

// What one finished upload leaves behind, so that a workshop can later show which drone got which
// firmware. The fields go out in this order, under these names (JSON key = CSV column):
// time, host, port, serial, usb, firmware, size, sha256, outcome, step, message, seconds (schema 1),
// then schema, upload_id, station, tool_version, firmware_version, started, ended, code, firmware_path.
// New fields only ever go at the end, under a new schema number.
struct UploadRecord
{
    enum class Outcome { Succeeded, Failed, Abandoned, HeldBack };
    static constexpr int Schema = 2;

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
    int schema = Schema;   // of the line it was read from; what is written is always Schema
    QString uploadId;      // a UUID, made once per upload: a line sent twice is known as one
    QString station;       // the station's name (--station-id); the host name unless given
    QString toolVersion;   // of the program that wrote the line
    QString firmwareVersion; // as the user gave it; may be empty
    QDateTime started;       // when the upload took its port (UTC, milliseconds)
    QDateTime ended;         // when it ended; finish() fills it from time when left invalid
    QString code;            // outcomeCode(): "ok", "abandoned", "block.no_reply", ...
    QString firmwarePath;    // the firmware file's absolute path

    UploadRecord(); // host = station = this machine, a new upload id, this program's version

    // port = the path it was opened by, with its serial number and USB ids.
    void setPort(const TakenPort &port);
    // firmware = file (and its absolute path), with the size and SHA-256 of image.
    void setImage(const QString &file, const QByteArray &image);
    void setFirmwareName(const QString &file);
    // The outcome, with the step and the message in English (a workshop's common language): what
    // happened, the time-out, the bytes that came, the attempts. The port and the seconds too, when the
    // run took a port.
    void setOutcome(const UploadOutcome &outcome);
    // Stamps the time of the end (UTC now) unless one has been set; ended follows time, and started
    // is taken back from ended by the seconds when the worker did not say.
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
// The fields' names in their order, and one record's values as UTF-8 text in the same order (numbers
// in their written form, times as ISO 8601 UTC with milliseconds, empty where there is none).
QList<QByteArray> recordFieldNames();
QList<QByteArray> recordFieldValues(const UploadRecord &record);
// Whether a CSV header line (without its line break) is this schema's.
bool isCurrentCsvHeader(const QByteArray &line);
// One CSV row with RFC 4180 quoting (a field holding a comma, a quote or a line break is quoted,
// its quotes doubled), UTF-8, without its line break. Seconds have three decimals.
QByteArray recordCsvRow(const UploadRecord &record);

// Whether bytes begin as a record file does (the CSV header, or a JSON line of a record): no firmware
// image does.
bool beginsLikeRecord(const QByteArray &bytes);

// Reads records back, of this schema or of schema 1 (which has the first twelve fields and no schema
// field): one JSON object, or a whole CSV text with its header. false with why in *error when the text
// is not a record of a known schema.
bool parseRecordJson(const QByteArray &line, UploadRecord *record, QString *error);
bool parseRecordCsv(const QByteArray &text, QList<UploadRecord> *records, QString *error);
// A record file, CSV or JSON lines by its name (empty lines are skipped).
bool readRecordFile(const QString &path, QList<UploadRecord> *records, QString *error);
