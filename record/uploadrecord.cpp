/*
 * Turns one upload's outcome into a flat row of 21 text fields, and back, for JSON lines, CSV
 * files and the database. The set methods fill a record and finish() closes the gaps in its times
 * and code. From there fieldsOf() gives the values for each written form, and the parsers bring
 * them back through setField(). A field's place in FieldNames ties this together: fieldsOf(),
 * setField() and isNumberField() go by the same index, so a change to one needs the others changed
 * with it.
 */
#include "uploadrecord.h"

#include "failurewords.h"
#include "recordfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QUuid>

#include <cmath>

namespace {

// Field names, in the order the fields go out; the first twelve are schema 1's.
const char *const FieldNames[] = {"time",
                                  "host",
                                  "port",
                                  "serial",
                                  "usb",
                                  "firmware",
                                  "size",
                                  "sha256",
                                  "outcome",
                                  "step",
                                  "message",
                                  "seconds",
                                  "schema",
                                  "upload_id",
                                  "station",
                                  "tool_version",
                                  "firmware_version",
                                  "started",
                                  "ended",
                                  "code",
                                  "firmware_path"};
constexpr int FieldCount = int(sizeof FieldNames / sizeof FieldNames[0]);
constexpr int SchemaOneFieldCount = 12;
// Fields written as JSON numbers.
bool isNumberField(int index)
{
    return index == 6 || index == 11 || index == 12;
}

QByteArray timeText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs).toUtf8() : QByteArray();
}

QDateTime timeFrom(const QString &text)
{
    // Text that is no time gives an invalid QDateTime, not an error, so an unset time, which
    // timeText() writes as empty text, reads back as unset.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QByteArray usbText(const UploadRecord &record)
{
    // A vendor id of 0 leaves the field empty. Otherwise both ids are padded to four hex digits:
    // 0x483 and 0x5740 give 0483:5740.
    if (record.vendorId == 0)
        return QByteArray();
    return QStringLiteral("%1:%2")
        .arg(record.vendorId & 0xffff, 4, 16, QLatin1Char('0'))
        .arg(record.productId & 0xffff, 4, 16, QLatin1Char('0'))
        .toLatin1();
}

QByteArray secondsText(double seconds)
{
    // A clock that went wrong must not make the line unreadable.
    return QByteArray::number(std::isfinite(seconds) ? seconds : 0.0, 'f', 3);
}

// The fields in their order, as UTF-8 text; numbers in their written form.
using Fields = QList<QByteArray>;

// The schema written is the present one, not record.schema: a schema 1 record that was read and is
// written again goes out with the later fields included.
Fields fieldsOf(const UploadRecord &record)
{
    // The window has its names from Qt (C:/fw/a.firmware), the command line from the user (C:\fw\a.firmware):
    // one record holds one form, the system's own.
    return Fields{timeText(record.time),
                  record.host.toUtf8(),
                  record.port.toUtf8(),
                  record.serialNumber.toUtf8(),
                  usbText(record),
                  QDir::toNativeSeparators(record.firmware).toUtf8(),
                  QByteArray::number(record.size),
                  record.sha256,
                  outcomeName(record.outcome).toLatin1(),
                  record.step.toUtf8(),
                  record.message.toUtf8(),
                  secondsText(record.seconds),
                  QByteArray::number(UploadRecord::Schema),
                  record.uploadId.toUtf8(),
                  record.station.toUtf8(),
                  record.toolVersion.toUtf8(),
                  record.firmwareVersion.toUtf8(),
                  timeText(record.started),
                  timeText(record.ended),
                  record.code.toUtf8(),
                  QDir::toNativeSeparators(record.firmwarePath).toUtf8()};
}

// The record from its fields by name, as read back; false when a field is out of its form.
bool setField(UploadRecord *record, int index, const QString &value)
{
    // Only usb, size, outcome, seconds and schema can fail; the other fields take any text, and a
    // bad time becomes an unset one.
    bool ok = true;
    switch (index) {
    case 0:
        record->time = timeFrom(value);
        break;
    case 1:
        record->host = value;
        break;
    case 2:
        record->port = value;
        break;
    case 3:
        record->serialNumber = value;
        break;
    case 4:
        // Empty is how usbText() writes a missing id. Anything else needs two hex parts: a lone
        // 0483 leaves both flags false and is refused.
        if (!value.isEmpty()) {
            const QStringList ids = value.split(QLatin1Char(':'));
            bool vendorOk = false;
            bool productOk = false;
            record->vendorId = ids.size() == 2 ? ids[0].toInt(&vendorOk, 16) : 0;
            record->productId = ids.size() == 2 ? ids[1].toInt(&productOk, 16) : 0;
            ok = vendorOk && productOk;
        }
        break;
    case 5:
        record->firmware = value;
        break;
    case 6:
        record->size = value.toLongLong(&ok);
        break;
    case 7:
        record->sha256 = value.toLatin1();
        break;
    case 8:
        // The text must be one that outcomeName() writes. A new Outcome has to join this list, or
        // its records could be written but not read back.
        ok = false;
        for (const auto outcome : {UploadRecord::Outcome::Succeeded, UploadRecord::Outcome::Failed,
                                   UploadRecord::Outcome::Abandoned, UploadRecord::Outcome::HeldBack}) {
            if (value == outcomeName(outcome)) {
                record->outcome = outcome;
                ok = true;
            }
        }
        break;
    case 9:
        record->step = value;
        break;
    case 10:
        record->message = value;
        break;
    case 11:
        record->seconds = value.toDouble(&ok);
        break;
    case 12:
        record->schema = value.toInt(&ok);
        break;
    case 13:
        record->uploadId = value;
        break;
    case 14:
        record->station = value;
        break;
    case 15:
        record->toolVersion = value;
        break;
    case 16:
        record->firmwareVersion = value;
        break;
    case 17:
        record->started = timeFrom(value);
        break;
    case 18:
        record->ended = timeFrom(value);
        break;
    case 19:
        record->code = value;
        break;
    case 20:
        record->firmwarePath = value;
        break;
    }
    return ok;
}

// A record read back holds what its line said and nothing of this process (no new id, no host).
UploadRecord emptyRecord(int schema)
{
    UploadRecord record;
    record.host.clear();
    record.uploadId.clear();
    record.station.clear();
    record.toolVersion.clear();
    record.schema = schema;
    return record;
}

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped, all else as it is.
void appendJsonString(QByteArray *out, const QByteArray &text)
{
    static const char hex[] = "0123456789abcdef";
    out->append('"');
    for (const char c : text) {
        // Plain char may be signed; a UTF-8 byte such as 0xc3 would then be negative and pass for
        // a control character below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out->append("\\u00");
                out->append(hex[u >> 4]);
                out->append(hex[u & 0xf]);
            } else {
                out->append(c);
            }
        }
    }
    out->append('"');
}

QByteArray csvField(const QByteArray &text)
{
    // Quotes go around a field only when a comma, quote or line break in it would upset the row. A
    // quote inside is doubled: 5" disk becomes "5"" disk".
    if (!text.contains(',') && !text.contains('"') && !text.contains('\n') && !text.contains('\r'))
        return text;
    QByteArray quoted = text;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

} // namespace

// Members are set in the order the class declares them, so host must stand before station there,
// which copies it. Each new record gets an id of its own, the key of the database's table;
// emptyRecord() clears these values for records that are read back.
UploadRecord::UploadRecord()
    : host(QSysInfo::machineHostName()), uploadId(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      station(host), toolVersion(QStringLiteral(VPOD_VERSION))
{
}

void UploadRecord::setPort(const TakenPort &taken)
{
    port = QString::fromStdString(taken.path);
    serialNumber = QString::fromStdString(taken.serialNumber);
    vendorId = taken.vendorId;
    productId = taken.productId;
}

void UploadRecord::setFirmwareName(const QString &file)
{
    // firmware keeps the name as given. The full path is worked out from the current directory, so
    // call this before that changes.
    firmware = file;
    firmwarePath = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
}

void UploadRecord::setImage(const QString &file, const QByteArray &image)
{
    setFirmwareName(file);
    size = image.size();
    sha256 = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
}

void UploadRecord::setOutcome(const UploadOutcome &ended)
{
    switch (ended.kind) {
    case UploadOutcome::Kind::Succeeded:
        outcome = Outcome::Succeeded;
        break;
    case UploadOutcome::Kind::Aborted:
        outcome = Outcome::Abandoned;
        break;
    case UploadOutcome::Kind::FileUnusable:
    case UploadOutcome::Kind::PortUnusable:
    case UploadOutcome::Kind::DeviceFailed:
        outcome = Outcome::Failed;
        break;
    }
    code = QString::fromStdString(outcomeCode(ended));
    FailureWords words = failureWords(ended);
    step = QString::fromStdString(english(words.step));
    // The step has its own field, so it is taken out of the words before the summary for message
    // is made.
    words.step = WordsText();
    message = QString::fromStdString(englishSummary(words));
    // A time of 0 or less counts as unknown and leaves the member as it was; finish() fills in
    // what is still unset.
    if (ended.startedMs > 0)
        started = QDateTime::fromMSecsSinceEpoch(ended.startedMs, Qt::UTC);
    // The parameter ended hides the member, hence this->. time gets the same moment.
    if (ended.endedMs > 0)
        this->ended = time = QDateTime::fromMSecsSinceEpoch(ended.endedMs, Qt::UTC);
    if (ended.portTaken) {
        setPort(ended.port);
        seconds = ended.seconds;
    }
}

void UploadRecord::finish()
{
    // The order matters: time falls back to ended or else to now, then ended to time, and started
    // is counted back from ended. Afterwards all three are valid. Values already set stay, so a
    // second call changes nothing.
    if (!time.isValid())
        time = ended.isValid() ? ended : QDateTime::currentDateTimeUtc();
    if (!ended.isValid())
        ended = time;
    // With seconds at 2.5, started is 2500 ms before ended; with a NaN or infinite value it equals
    // ended.
    if (!started.isValid())
        started = ended.addMSecs(-qint64(std::llround(std::isfinite(seconds) ? seconds * 1000.0 : 0.0)));
    // A failure without a code stays without one, as the outcome alone does not tell its kind.
    if (code.isEmpty())
        code = outcome == Outcome::Succeeded   ? QStringLiteral("ok")
               : outcome == Outcome::Abandoned ? QStringLiteral("abandoned")
               : outcome == Outcome::HeldBack  ? QStringLiteral("held_back")
                                               : QString();
}

// These texts are stored in records and matched by setField(), so changing one makes records
// already written unreadable. The name "held back" has a space, the code in finish() an
// underscore.
QString outcomeName(UploadRecord::Outcome outcome)
{
    switch (outcome) {
    case UploadRecord::Outcome::Succeeded: return QStringLiteral("ok");
    case UploadRecord::Outcome::Failed: return QStringLiteral("failed");
    case UploadRecord::Outcome::Abandoned: return QStringLiteral("abandoned");
    case UploadRecord::Outcome::HeldBack: return QStringLiteral("held back");
    }
    return QStringLiteral("failed");
}

// Gives one line, without a line break at its end. Breaks within a text are escaped by
// appendJsonString(); the spool and readRecordFile() rely on that, as they split at every newline.
QByteArray recordJson(const UploadRecord &record)
{
    const Fields f = fieldsOf(record);
    QByteArray out;
    out.reserve(1024);
    out.append('{');
    for (int i = 0; i < FieldCount; ++i) {
        if (i > 0)
            out.append(',');
        appendJsonString(&out, FieldNames[i]);
        out.append(':');
        if (isNumberField(i))
            out.append(f[i]);
        else
            appendJsonString(&out, f[i]);
    }
    out.append('}');
    return out;
}

QByteArray recordCsvHeader()
{
    QByteArray out;
    for (int i = 0; i < FieldCount; ++i) {
        if (i > 0)
            out.append(',');
        out.append(FieldNames[i]);
    }
    return out;
}

QList<QByteArray> recordFieldNames()
{
    QList<QByteArray> names;
    for (const char *name : FieldNames)
        names << QByteArray(name);
    return names;
}

// Same order and length as recordFieldNames(): the insert statement matches values to columns by
// position alone.
QList<QByteArray> recordFieldValues(const UploadRecord &record)
{
    return fieldsOf(record);
}

bool isCurrentCsvHeader(const QByteArray &line)
{
    QByteArray header = line;
    if (header.endsWith('\r'))
        header.chop(1);
    return header == recordCsvHeader();
}

// A row runs over several lines when a text in it holds line breaks, so CSV has to be read through
// csvRows(), not split at newlines.
QByteArray recordCsvRow(const UploadRecord &record)
{
    const Fields f = fieldsOf(record);
    QByteArray out;
    out.reserve(1024);
    for (int i = 0; i < FieldCount; ++i) {
        if (i > 0)
            out.append(',');
        out.append(csvField(f[i]));
    }
    return out;
}

bool beginsLikeRecord(const QByteArray &bytes)
{
    // Schema 1's header is the beginning of every later one.
    const QByteArray schemaOneHeader = recordCsvHeader().left(recordCsvHeader().indexOf("seconds") + 7);
    // The JSON test needs recordJson() to write time first and without spaces. Empty bytes match
    // neither form.
    return bytes.startsWith(schemaOneHeader) || bytes.startsWith("{\"time\":\"");
}

namespace {

int fieldsOfSchema(int schema)
{
    // 0 means unknown, and the parsers refuse it. Only 1 and the present schema are known: raising
    // UploadRecord::Schema without adding a case here makes existing lines unreadable, and
    // RecordSender::send() would set waiting ones aside.
    return schema == 1 ? SchemaOneFieldCount : schema == UploadRecord::Schema ? FieldCount : 0;
}

QString jsonValueText(const QJsonValue &value)
{
    // 17 digits bring a double back unchanged and keep sizes plain: 1048576 stays 1048576, where
    // the default of 6 digits would give 1.04858e+06, which toLongLong() refuses.
    return value.isDouble() ? QString::number(value.toDouble(), 'g', 17) : value.toString();
}

// The fields of one CSV text, row by row (RFC 4180: quoted fields may hold commas, quotes, line breaks).
QList<QStringList> csvRows(const QByteArray &text, bool *whole)
{
    QList<QStringList> rows;
    QStringList row;
    QByteArray field;
    bool quoted = false;
    bool wasQuoted = false; // the field had quotes: a carriage return in it is its own
    // Whether anything came since the last line break: this keeps a last row that has no break,
    // and adds no row after a final one.
    bool any = false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field.append(c);
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field.append('"');
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        any = true;
        if (c == '"') {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            row << QString::fromUtf8(field);
            field.clear();
            wasQuoted = false;
        } else if (c == '\n') {
            if (!wasQuoted && field.endsWith('\r'))
                field.chop(1);
            row << QString::fromUtf8(field);
            field.clear();
            wasQuoted = false;
            // A blank line reads as one empty field and is dropped.
            if (row != QStringList{QString()})
                rows << row;
            row.clear();
            any = false;
        } else {
            field.append(c);
        }
    }
    *whole = !quoted;
    if (any) {
        row << QString::fromUtf8(field);
        if (row != QStringList{QString()})
            rows << row;
    }
    return rows;
}

} // namespace

bool parseRecordJson(const QByteArray &line, UploadRecord *record, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    // Schema 1 has no schema field, so its absence means 1. A value that is no whole number gives
    // 0 and is refused below.
    const int schema =
        object.contains(QLatin1String("schema")) ? object.value(QLatin1String("schema")).toInt() : 1;
    const int count = fieldsOfSchema(schema);
    // The exact count here and the check for each name below together rule out extra fields.
    if (count == 0 || object.size() != count) {
        *error = QStringLiteral("not a record of schema 1 or %1").arg(UploadRecord::Schema);
        return false;
    }
    UploadRecord read = emptyRecord(schema);
    for (int i = 0; i < count; ++i) {
        const QJsonValue value = object.value(QLatin1String(FieldNames[i]));
        if (value.isUndefined() || !setField(&read, i, jsonValueText(value))) {
            *error = QStringLiteral("the field %1 is missing or out of its form")
                         .arg(QLatin1String(FieldNames[i]));
            return false;
        }
    }
    read.schema = schema;
    *record = read;
    return true;
}

// Records are added to the list, which is not cleared first; on false it holds the rows before the
// bad one.
bool parseRecordCsv(const QByteArray &text, QList<UploadRecord> *records, QString *error)
{
    bool whole = false;
    const QList<QStringList> rows = csvRows(text, &whole);
    if (!whole) {
        *error = QStringLiteral("a quoted field is not closed");
        return false;
    }
    if (rows.isEmpty())
        return true;
    const QStringList header = rows.first();
    int schema = 0;
    for (const int known : {1, UploadRecord::Schema}) {
        QStringList names;
        for (int i = 0; i < fieldsOfSchema(known); ++i)
            names << QLatin1String(FieldNames[i]);
        if (header == names)
            schema = known;
    }
    if (schema == 0) {
        *error =
            QStringLiteral("its header is not that of a record of schema 1 or %1").arg(UploadRecord::Schema);
        return false;
    }
    for (int r = 1; r < rows.size(); ++r) {
        // Row numbers count the header as row 1 and leave out blank lines, so they differ from
        // line numbers once a field holds a line break.
        if (rows[r].size() != header.size()) {
            *error = QStringLiteral("row %1 has %2 fields, not %3")
                         .arg(r + 1)
                         .arg(rows[r].size())
                         .arg(header.size());
            return false;
        }
        UploadRecord read = emptyRecord(schema);
        for (int i = 0; i < header.size(); ++i) {
            if (!setField(&read, i, rows[r][i])) {
                *error = QStringLiteral("row %1: the field %2 is out of its form").arg(r + 1).arg(header[i]);
                return false;
            }
        }
        // The header decides the schema, whatever the row's own column says.
        read.schema = schema;
        *records << read;
    }
    return true;
}

bool readRecordFile(const QString &path, QList<UploadRecord> *records, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray text = file.readAll();
    if (RecordFile::formatFor(path) == RecordFile::Format::Csv)
        return parseRecordCsv(text, records, error);
    int number = 0;
    for (const QByteArray &line : text.split('\n')) {
        // Blank lines count too, so the number in the message is the line's place in the file.
        ++number;
        if (line.trimmed().isEmpty())
            continue;
        UploadRecord read;
        QString why;
        if (!parseRecordJson(line, &read, &why)) {
            *error = QStringLiteral("line %1: %2").arg(number).arg(why);
            return false;
        }
        *records << read;
    }
    return true;
}
