#include "uploadrecord.h"

#include "failurewords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSysInfo>

#include <cmath>

namespace {

// Field names, in the order the fields go out.
const char *const FieldNames[] = {"time", "host",   "port",    "serial",  "usb",     "firmware",
                                  "size", "sha256", "outcome", "step",    "message", "seconds"};

QByteArray timeText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs).toUtf8() : QByteArray();
}

QByteArray usbText(const UploadRecord &record)
{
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
struct Fields
{
    QByteArray values[12];
    bool isNumber[12] = {};
};

Fields fieldsOf(const UploadRecord &record)
{
    Fields f;
    f.values[0] = timeText(record.time);
    f.values[1] = record.host.toUtf8();
    f.values[2] = record.port.toUtf8();
    f.values[3] = record.serialNumber.toUtf8();
    f.values[4] = usbText(record);
    // The window has its names from Qt (C:/fw/a.firmware), the command line from the user (C:\fw\a.firmware):
    // one record holds one form, the system's own.
    f.values[5] = QDir::toNativeSeparators(record.firmware).toUtf8();
    f.values[6] = QByteArray::number(record.size);
    f.isNumber[6] = true;
    f.values[7] = record.sha256;
    f.values[8] = outcomeName(record.outcome).toLatin1();
    f.values[9] = record.step.toUtf8();
    f.values[10] = record.message.toUtf8();
    f.values[11] = secondsText(record.seconds);
    f.isNumber[11] = true;
    return f;
}

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped, all else as it is.
void appendJsonString(QByteArray *out, const QByteArray &text)
{
    static const char hex[] = "0123456789abcdef";
    out->append('"');
    for (const char c : text) {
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
    if (!text.contains(',') && !text.contains('"') && !text.contains('\n') && !text.contains('\r'))
        return text;
    QByteArray quoted = text;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

} // namespace

UploadRecord::UploadRecord() : host(QSysInfo::machineHostName()) {}

void UploadRecord::setPort(const TakenPort &taken)
{
    port = QString::fromStdString(taken.path);
    serialNumber = QString::fromStdString(taken.serialNumber);
    vendorId = taken.vendorId;
    productId = taken.productId;
}

void UploadRecord::setImage(const QString &file, const QByteArray &image)
{
    firmware = file;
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
    FailureWords words = failureWords(ended);
    step = QString::fromStdString(english(words.step));
    words.step = WordsText();
    message = QString::fromStdString(englishSummary(words));
    if (ended.portTaken) {
        setPort(ended.port);
        seconds = ended.seconds;
    }
}

void UploadRecord::finish()
{
    if (!time.isValid())
        time = QDateTime::currentDateTimeUtc();
}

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

QByteArray recordJson(const UploadRecord &record)
{
    const Fields f = fieldsOf(record);
    QByteArray out;
    out.reserve(512);
    out.append('{');
    for (int i = 0; i < 12; ++i) {
        if (i > 0)
            out.append(',');
        appendJsonString(&out, FieldNames[i]);
        out.append(':');
        if (f.isNumber[i])
            out.append(f.values[i]);
        else
            appendJsonString(&out, f.values[i]);
    }
    out.append('}');
    return out;
}

QByteArray recordCsvHeader()
{
    QByteArray out;
    for (int i = 0; i < 12; ++i) {
        if (i > 0)
            out.append(',');
        out.append(FieldNames[i]);
    }
    return out;
}

QByteArray recordCsvRow(const UploadRecord &record)
{
    const Fields f = fieldsOf(record);
    QByteArray out;
    out.reserve(512);
    for (int i = 0; i < 12; ++i) {
        if (i > 0)
            out.append(',');
        out.append(csvField(f.values[i]));
    }
    return out;
}

bool beginsLikeRecord(const QByteArray &bytes)
{
    return bytes.startsWith(recordCsvHeader()) || bytes.startsWith("{\"time\":\"");
}
