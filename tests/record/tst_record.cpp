/*
 * Tests the upload record from end to end: how an UploadRecord becomes a CSV row or a JSON line
 * and is read back, how setPort(), setImage(), setOutcome() and finish() fill it, and how
 * RecordFile opens, appends and recovers. The program plays two parts: started plainly it runs the
 * tests, started with one of the append options it becomes a writer process, which startWriters()
 * launches. writerRecord() is computed from two numbers, which lets a test rebuild what another
 * process wrote. Many tests share one temporary folder, so they keep to file names of their own.
 */
#include "filestate.h"
#include "recordfile.h"
#include "uploadrecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The record of uploads: its two formats, and the file that several processes append to at once,
// that a writer may die in the middle of, and whose disk may run full.

namespace {

// The order is that of the CSV columns, and tests count on it: firmware is column 5 and message
// column 10, both read by number below. The first 12 keys make up a whole row of schema 1; the 9
// from "schema" on belong to schema 2. A key put in the middle would shift those numbers.
const QStringList Keys = {QStringLiteral("time"),
                          QStringLiteral("host"),
                          QStringLiteral("port"),
                          QStringLiteral("serial"),
                          QStringLiteral("usb"),
                          QStringLiteral("firmware"),
                          QStringLiteral("size"),
                          QStringLiteral("sha256"),
                          QStringLiteral("outcome"),
                          QStringLiteral("step"),
                          QStringLiteral("message"),
                          QStringLiteral("seconds"),
                          QStringLiteral("schema"),
                          QStringLiteral("upload_id"),
                          QStringLiteral("station"),
                          QStringLiteral("tool_version"),
                          QStringLiteral("firmware_version"),
                          QStringLiteral("started"),
                          QStringLiteral("ended"),
                          QStringLiteral("code"),
                          QStringLiteral("firmware_path")};

using CsvRow = QList<QByteArray>;

// Splits CSV text (RFC 4180, rows ended by "\n") into rows of fields. false when the text does not
// end a row at its end, a quoted field is left open, or a quote stands inside an unquoted field.
bool parseCsv(const QByteArray &text, QList<CsvRow> *rows)
{
    // A parser apart from parseRecordCsv(), so a mistake made alike in writing and in reading
    // would still show. On false, rows may already hold the rows finished before the fault; empty
    // text gives true and no rows.
    CsvRow row;
    QByteArray field;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        if (text.at(i) == '"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return false;
                if (text.at(i) == '"') {
                    // Inside quotes a doubled quote stands for one: the field "a""b" reads as a"b.
                    // A single quote ends the field; commas and line breaks before it are plain
                    // content.
                    if (i + 1 < n && text.at(i + 1) == '"') {
                        field.append('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field.append(text.at(i++));
            }
            // After the closing quote a separator has to follow. The end of the text passes here
            // and is refused below, since a row has to end in a line break.
            if (i < n && text.at(i) != ',' && text.at(i) != '\n')
                return false;
        } else {
            while (i < n && text.at(i) != ',' && text.at(i) != '\n') {
                if (text.at(i) == '"')
                    return false;
                field.append(text.at(i++));
            }
        }
        if (i >= n)
            return false;
        row << field;
        field.clear();
        // The separator is consumed in either case, and a line break also closes the row. For "a,"
        // and a line break, the comma ends the field a and the break ends an empty second field,
        // so the row has two fields.
        if (text.at(i++) == '\n') {
            *rows << row;
            row.clear();
        }
    }
    return true;
}

QByteArray readAll(const QString &path)
{
    // A missing, an unreadable and an empty file all give the same empty array. Tests that compare
    // the content before and after rely on that for paths that cannot be read.
    if (path.isEmpty())
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

UploadRecord sampleRecord()
{
    // The values hang together: started is time less the seconds, 07:08:09.012 less 12.346 s being
    // 07:07:56.666. 12.3456 has more digits than a record keeps, so the rounding to 12.346 shows
    // in the lines made from it. Each call builds a fresh record that a test may change.
    UploadRecord record;
    record.time = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 12), Qt::UTC);
    record.host = QStringLiteral("bench-3");
    record.port = QStringLiteral("/dev/ttyACM0");
    record.serialNumber = QStringLiteral("3560375B3036");
    record.vendorId = 0x0483;
    record.productId = 0x5740;
    record.firmware = QStringLiteral("v2.firmware");
    record.size = 70000;
    record.sha256 = QByteArrayLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    record.outcome = UploadRecord::Outcome::Succeeded;
    record.seconds = 12.3456;
    record.uploadId = QStringLiteral("0b5c8c9e-7a42-4d7e-9a51-6f0c2d1e3a4b");
    record.station = QStringLiteral("line-2");
    record.toolVersion = QStringLiteral("1.0.0");
    record.firmwareVersion = QStringLiteral("2.4.1");
    record.started = QDateTime(QDate(2024, 5, 6), QTime(7, 7, 56, 666), Qt::UTC);
    record.ended = record.time;
    record.code = QStringLiteral("ok");
    record.firmwarePath = QStringLiteral("/srv/fw/v2.firmware");
    return record;
}

// A record that a writer process appends: its message tells who wrote it, in a length that varies
// from a few bytes to more than a page, with a line break and a quote in it.
UploadRecord writerRecord(int writer, int index)
{
    // Both numbers stand in the first line of the message, from which concurrentWriters() rebuilds
    // the whole record to compare. The tail has (index * 397) % 6000 letters: none for index 0,
    // 397 for 1, 5955 for 15, and 352 for 16, where the remainder wraps.
    UploadRecord record = sampleRecord();
    record.outcome = UploadRecord::Outcome::Failed;
    record.step = QStringLiteral("block %1 of 64").arg(index);
    record.message = QStringLiteral("writer %1 record %2\n\"%3\"")
                         .arg(writer)
                         .arg(index)
                         .arg(QString((index * 397) % 6000, QLatin1Char('x')));
    return record;
}

// The other end of the tests with several processes: this program started with
// --append PATH WRITER COUNT appends COUNT records to PATH (0: until it is killed), from the moment a
// line arrives on its input, so that all writers begin together. With --append-unprivileged in place of
// --append it does so as an ordinary user.
int runWriter(const QString &path, int writer, int count)
{
    // The exit code tells the parent what went wrong: 2 when the file cannot be opened, 3 when the
    // input closes before the start signal, 1 when an append fails, 0 when all records went in.
    // Opening comes before the wait, so a path that cannot be opened is reported without the
    // signal.
    RecordFile file;
    QString error;
    if (!file.open(path, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    // Blocks until the parent's line arrives. End of input means that no signal can come any more,
    // and the writer leaves rather than append on its own.
    if (std::getchar() == EOF)
        return 3;
    for (int i = 0; count == 0 || i < count; ++i) {
        // The index starts at 0 in each process, so a record is unique only among writers with
        // different numbers. killedWriter() starts writer 0 three times and gets the same records
        // again, which is why it does not look for duplicates.
        UploadRecord record = writerRecord(writer, i);
        if (count == 0)
            record.message.truncate(200); // a killed writer is tested on lines of ordinary length
        if (!file.append(record, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    return 0;
}

} // namespace

// QtTest passes the values of a data table through QVariant, so a type of one's own in addColumn()
// and QFETCH() has to be declared to the meta-type system, and that outside any namespace.
Q_DECLARE_METATYPE(UploadRecord)
Q_DECLARE_METATYPE(UploadOutcome)
Q_DECLARE_METATYPE(RecordFile::Format)

class TestRecord : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void knownLines_data();
    void knownLines();
    void fieldsRoundTrip_data();
    void fieldsRoundTrip();
    void schemaOneReadAndKeptApart();
    void recordFromRun();
    void outcomeCodes_data();
    void outcomeCodes();
    void firmwareInTheSystemsForm_data();
    void firmwareInTheSystemsForm();
    void formatFor_data();
    void formatFor();
    void headerOnceAndAppends();
    void unfinishedLastLine_data();
    void unfinishedLastLine();
    void openErrors_data();
    void openErrors();
    void fullDiskLeavesNoPart();
    void concurrentWriters();
    void killedWriter();
    void movedWhileKept_data();
    void movedWhileKept();
    void replacedByWhatItMustNotBe_data();
    void replacedByWhatItMustNotBe();
    void writeOnlyFile_data();
    void writeOnlyFile();
    void sameFileByIdentity_data();
    void sameFileByIdentity();
    void fileStateSeesChanges();

private:
    // The started processes come back in the caller's vector, which owns them: when it goes out of
    // scope, for example on a failed check, the QProcess destructor kills a writer that still
    // runs.
    QStringList startWriters(const QString &path, int writers, int count,
                             std::vector<std::unique_ptr<QProcess>> *processes, bool asOrdinaryUser = false);
    // Removed together with the test object and not between tests: a file that one test leaves
    // behind is still there for the next.
    QTemporaryDir m_dir;
};

void TestRecord::initTestCase()
{
    // QtTest runs initTestCase() first and does not go on to the tests when it fails, so the
    // functions that use m_dir need not check it again.
    QVERIFY(m_dir.isValid());
}

void TestRecord::knownLines_data()
{
    QTest::addColumn<UploadRecord>("record");
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QByteArray>("json");

    // The expected lines are written out in full, so a change in the order of fields, in quoting
    // or in a number format shows at once. This row fixes times to the millisecond, USB ids as
    // four hex digits each, and size, seconds and schema as bare numbers in JSON.
    QTest::newRow("success over USB")
        << sampleRecord()
        << QByteArray(
               "2024-05-06T07:08:09.012Z,bench-3,/dev/ttyACM0,3560375B3036,0483:5740,v2.firmware,70000,"
               "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff,ok,,,12.346,2,"
               "0b5c8c9e-7a42-4d7e-9a51-6f0c2d1e3a4b,line-2,1.0.0,2.4.1,2024-05-06T07:07:56.666Z,"
               "2024-05-06T07:08:09.012Z,ok,/srv/fw/v2.firmware")
        << QByteArray("{\"time\":\"2024-05-06T07:08:09.012Z\",\"host\":\"bench-3\",\"port\":\"/dev/ttyACM0\","
                      "\"serial\":\"3560375B3036\",\"usb\":\"0483:5740\",\"firmware\":\"v2.firmware\","
                      "\"size\":70000,\"sha256\":"
                      "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\","
                      "\"outcome\":\"ok\",\"step\":\"\",\"message\":\"\",\"seconds\":12.346,\"schema\":2,"
                      "\"upload_id\":\"0b5c8c9e-7a42-4d7e-9a51-6f0c2d1e3a4b\",\"station\":\"line-2\","
                      "\"tool_version\":\"1.0.0\",\"firmware_version\":\"2.4.1\","
                      "\"started\":\"2024-05-06T07:07:56.666Z\",\"ended\":\"2024-05-06T07:08:09.012Z\","
                      "\"code\":\"ok\",\"firmware_path\":\"/srv/fw/v2.firmware\"}");

    UploadRecord failed = sampleRecord();
    // 23:59:59.999 at eight hours ahead of UTC has to come out as 15:59:59.999Z of the same day.
    // The 0.0004 seconds set below round to 0.000, with all three decimals kept.
    failed.time = QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, 8 * 3600);
    failed.serialNumber.clear();
    failed.vendorId = 0x1A86;
    failed.productId = 0x7523;
    failed.outcome = UploadRecord::Outcome::Failed;
    failed.step = QStringLiteral("erase");
    failed.message = QStringLiteral("/dev/ttyACM0: erase: no reply");
    failed.seconds = 0.0004;
    failed.code = QStringLiteral("erase.no_reply");
    failed.started = failed.ended = failed.time;
    QTest::newRow("failure, hex ids in lower case, time made UTC")
        << failed
        << QByteArray("2023-12-31T15:59:59.999Z,bench-3,/dev/ttyACM0,,1a86:7523,v2.firmware,70000,"
                      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff,failed,erase,"
                      "/dev/ttyACM0: erase: no reply,0.000,2,0b5c8c9e-7a42-4d7e-9a51-6f0c2d1e3a4b,line-2,"
                      "1.0.0,2.4.1,2023-12-31T15:59:59.999Z,2023-12-31T15:59:59.999Z,erase.no_reply,"
                      "/srv/fw/v2.firmware")
        << QByteArray(
               "{\"time\":\"2023-12-31T15:59:59.999Z\",\"host\":\"bench-3\",\"port\":\"/dev/ttyACM0\","
               "\"serial\":\"\",\"usb\":\"1a86:7523\",\"firmware\":\"v2.firmware\",\"size\":70000,"
               "\"sha256\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\","
               "\"outcome\":\"failed\",\"step\":\"erase\",\"message\":\"/dev/ttyACM0: erase: no reply\","
               "\"seconds\":0.000,\"schema\":2,\"upload_id\":\"0b5c8c9e-7a42-4d7e-9a51-6f0c2d1e3a4b\","
               "\"station\":\"line-2\",\"tool_version\":\"1.0.0\",\"firmware_version\":\"2.4.1\","
               "\"started\":\"2023-12-31T15:59:59.999Z\",\"ended\":\"2023-12-31T15:59:59.999Z\","
               "\"code\":\"erase.no_reply\",\"firmware_path\":\"/srv/fw/v2.firmware\"}");

    // started and ended stay unset and have to come out empty, not as some default date; the CSV
    // row ends in five commas for its five empty last fields. Host, station, version and id are
    // set by hand, because a new record fills them with values that differ from one machine, build
    // or run to another.
    UploadRecord abandoned;
    abandoned.time = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    abandoned.host = QStringLiteral("h");
    abandoned.port = QStringLiteral("COM5");
    abandoned.productId = 0x5740; // without a vendor id the port is not known as a USB device
    abandoned.outcome = UploadRecord::Outcome::Abandoned;
    abandoned.seconds = 3;
    abandoned.uploadId = QStringLiteral("u");
    abandoned.station = QStringLiteral("h");
    abandoned.toolVersion = QStringLiteral("0.9");
    QTest::newRow("abandoned, no USB ids, empty image, not finished")
        << abandoned << QByteArray("2024-01-02T03:04:05.000Z,h,COM5,,,,0,,abandoned,,,3.000,2,u,h,0.9,,,,,")
        << QByteArray(
               "{\"time\":\"2024-01-02T03:04:05.000Z\",\"host\":\"h\",\"port\":\"COM5\",\"serial\":\"\","
               "\"usb\":\"\",\"firmware\":\"\",\"size\":0,\"sha256\":\"\",\"outcome\":\"abandoned\","
               "\"step\":\"\",\"message\":\"\",\"seconds\":3.000,\"schema\":2,\"upload_id\":\"u\","
               "\"station\":\"h\",\"tool_version\":\"0.9\",\"firmware_version\":\"\",\"started\":\"\","
               "\"ended\":\"\",\"code\":\"\",\"firmware_path\":\"\"}");
}

void TestRecord::knownLines()
{
    QFETCH(UploadRecord, record);
    QFETCH(QByteArray, csv);
    QFETCH(QByteArray, json);
    // Paths go out in the system's form (see firmwareInTheSystemsForm).
    const QByteArray path = "/srv/fw/v2.firmware";
    // On Linux both replacements change nothing. On Windows the path gets backslashes, and in JSON
    // each of them is doubled again, because a backslash starts an escape there.
    const QByteArray native = QDir::toNativeSeparators(QString::fromUtf8(path)).toUtf8();
    csv.replace(path, native);
    json.replace(path, QByteArray(native).replace("\\", "\\\\"));
    QCOMPARE(recordCsvHeader(),
             QByteArray("time,host,port,serial,usb,firmware,size,sha256,outcome,step,message,seconds,schema,"
                        "upload_id,station,tool_version,firmware_version,started,ended,code,firmware_path"));
    QCOMPARE(recordCsvRow(record), csv);
    QCOMPARE(recordJson(record), json);
}

void TestRecord::fieldsRoundTrip_data()
{
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("message");

    QTest::newRow("plain") << QStringLiteral("fw.firmware") << QStringLiteral("no reply");
    QTest::newRow("commas") << QStringLiteral("a,b.firmware") << QStringLiteral("block 3, then 4,");
    QTest::newRow("quotes") << QStringLiteral("\"q\".firmware") << QStringLiteral("said \"\" and \"x");
    QTest::newRow("line breaks") << QStringLiteral("two\nlines.firmware")
                                 << QStringLiteral("first\r\nsecond\rthird\n");
    // The bell and the unit separator may not stand raw in a JSON string and have to be escaped;
    // the delete character may. In CSV all of them, like the backslash, are ordinary content.
    QTest::newRow("backslashes and controls")
        << QStringLiteral("C:\\fw\\a.firmware") << QStringLiteral("tab\there \\\" bell\x07 unit\x1f del\x7f");
    QTest::newRow("Chinese") << QStringLiteral("固件 v2.firmware") << QStringLiteral("第 17 块：应答错误");
    QTest::newRow("emoji") << QStringLiteral("🚁.firmware") << QStringLiteral("🛠");
    // Undecodable bytes of a file name, as the command line keeps them.
    QTest::newRow("undecodable bytes")
        << (QStringLiteral("gbk-") + QChar(0xdcd6) + QChar(0xdcd0) + QStringLiteral(".firmware"))
        << (QStringLiteral("cannot open ") + QChar(0xdcff) + QStringLiteral("\"x\""));
}

void TestRecord::fieldsRoundTrip()
{
    QFETCH(QString, firmware);
    QFETCH(QString, message);
    UploadRecord record = sampleRecord();
    record.firmware = firmware;
    record.message = message;
    // The awkward text goes into several columns, some of them next to one another and one at the
    // end of the row, so a mistake in quoting one field also pushes its neighbours out of place.
    record.step = message.left(5);
    record.port = firmware;
    record.outcome = UploadRecord::Outcome::Failed;
    record.code = QStringLiteral("block.wrong_reply");
    record.firmwareVersion = message;
    record.firmwarePath = firmware;

    // What each field reads back as: the text as UTF-8 holds it.
    const auto utf8 = [](const QString &text) { return QString::fromUtf8(text.toUtf8()); };
    // In the order of Keys, so that index i names the same field in the CSV row, in the JSON
    // object and in this list. Free texts pass through utf8() first: a lone surrogate, as in the
    // undecodable names, has no form in UTF-8 and cannot come back as it went in.
    const QStringList expected = {QStringLiteral("2024-05-06T07:08:09.012Z"),
                                  record.host,
                                  utf8(record.port),
                                  record.serialNumber,
                                  QStringLiteral("0483:5740"),
                                  utf8(firmware),
                                  QStringLiteral("70000"),
                                  QString::fromLatin1(record.sha256),
                                  QStringLiteral("failed"),
                                  utf8(record.step),
                                  utf8(message),
                                  QStringLiteral("12.346"),
                                  QStringLiteral("2"),
                                  record.uploadId,
                                  record.station,
                                  record.toolVersion,
                                  utf8(message),
                                  QStringLiteral("2024-05-06T07:07:56.666Z"),
                                  QStringLiteral("2024-05-06T07:08:09.012Z"),
                                  record.code,
                                  utf8(firmware)};

    QList<CsvRow> rows;
    QVERIFY(parseCsv(recordCsvHeader() + '\n' + recordCsvRow(record) + '\n', &rows));
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).size(), Keys.size());
    QCOMPARE(rows.at(1).size(), Keys.size());
    for (int i = 0; i < Keys.size(); ++i) {
        QCOMPARE(QString::fromUtf8(rows.at(0).at(i)), Keys.at(i));
        QCOMPARE(QString::fromUtf8(rows.at(1).at(i)), expected.at(i));
    }

    const QByteArray json = recordJson(record);
    // A JSON Lines file is split at its line breaks, so a raw break inside an object would tear
    // the record in two. Breaks within a message have to be escaped.
    QVERIFY(!json.contains('\n'));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
    const QJsonObject object = document.object();
    QCOMPARE(object.keys().size(), Keys.size());
    for (int i = 0; i < Keys.size(); ++i) {
        const QJsonValue value = object.value(Keys.at(i));
        // CSV knows only text, but in JSON these three are numbers. The expected text is turned
        // into a double in the same way, so 12.346 can be compared exactly.
        if (Keys.at(i) == QLatin1String("size") || Keys.at(i) == QLatin1String("seconds") ||
            Keys.at(i) == QLatin1String("schema")) {
            QVERIFY2(value.isDouble(), qPrintable(Keys.at(i)));
            QCOMPARE(value.toDouble(), expected.at(i).toDouble());
        } else {
            QVERIFY2(value.isString(), qPrintable(Keys.at(i)));
            QCOMPARE(value.toString(), expected.at(i));
        }
    }

    // Read back, each format gives the very fields it was written from.
    UploadRecord fromJson;
    QString why;
    QVERIFY2(parseRecordJson(json, &fromJson, &why), qPrintable(why));
    // Compared as written lines and not as records: the 12.3456 seconds were rounded on writing,
    // so what is read back can match the line but not the number it was made from.
    QCOMPARE(recordJson(fromJson), json);
    QList<UploadRecord> fromCsv;
    QVERIFY2(parseRecordCsv(recordCsvHeader() + '\n' + recordCsvRow(record) + '\n', &fromCsv, &why),
             qPrintable(why));
    QCOMPARE(fromCsv.size(), 1);
    QCOMPARE(recordJson(fromCsv.first()), json);
}

void TestRecord::schemaOneReadAndKeptApart()
{
    // Lines as the first version wrote them.
    const QByteArray csvOne =
        "time,host,port,serial,usb,firmware,size,sha256,outcome,step,message,seconds\n"
        "2024-05-06T07:08:09.012Z,bench-3,/dev/ttyACM0,3560375B3036,0483:5740,v2.firmware,"
        "70000,0011,failed,erase,\"no reply, 1 s\",12.346\n";
    const QByteArray jsonOne =
        "{\"time\":\"2024-05-06T07:08:09.012Z\",\"host\":\"bench-3\",\"port\":\"/dev/ttyACM0\","
        "\"serial\":\"3560375B3036\",\"usb\":\"0483:5740\",\"firmware\":\"v2.firmware\",\"size\":70000,"
        "\"sha256\":\"0011\",\"outcome\":\"failed\",\"step\":\"erase\",\"message\":\"no reply, 1 s\","
        "\"seconds\":12.346}\n";
    for (const auto &[name, text] :
         {std::pair<QString, QByteArray>{"one.csv", csvOne}, {"one.jsonl", jsonOne}}) {
        const QString path = m_dir.filePath(name);
        QVERIFY(writeFile(path, text));
        QList<UploadRecord> read;
        QString why;
        QVERIFY2(readRecordFile(path, &read, &why), qPrintable(why));
        QCOMPARE(read.size(), 1);
        // No schema is named in these lines, and that absence reads as 1. The upload id has to
        // stay empty too, although a new UploadRecord makes one for itself: an id made on reading
        // would differ each time the file is read.
        QCOMPARE(read[0].schema, 1);
        QCOMPARE(read[0].time, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 12), Qt::UTC));
        QCOMPARE(read[0].vendorId, 0x0483);
        QCOMPARE(read[0].size, qint64(70000));
        QCOMPARE(read[0].outcome, UploadRecord::Outcome::Failed);
        QCOMPARE(read[0].message, QStringLiteral("no reply, 1 s"));
        QVERIFY(read[0].uploadId.isEmpty());

        // A record file keeps one schema: this one is left as it is, and the message names the fix.
        RecordFile file;
        // Rows of the two schemas have 12 and 21 columns, so an append would leave rows that do
        // not fit the header. The refusal has to come from open(), before anything is written,
        // which the comparison of the content below confirms.
        QVERIFY(!file.open(path, &why));
        QVERIFY2(why.contains("schema") && why.contains("move it away") &&
                     why.contains(QDir::toNativeSeparators(path)),
                 qPrintable(why));
        QCOMPARE(readAll(path), text);
    }

    // Neither the header of something else nor a row of the wrong width passes for a record.
    QList<UploadRecord> read;
    QString why;
    // Known names in a header are not enough: time and host are real columns, yet the header as a
    // whole is another one. Next come the right header over a row of 2 fields instead of 21, and a
    // JSON object with nothing but a time.
    QVERIFY(!parseRecordCsv("time,host\n1,2\n", &read, &why));
    QVERIFY(!parseRecordCsv(recordCsvHeader() + "\n1,2\n", &read, &why));
    UploadRecord one;
    QVERIFY(!parseRecordJson("{\"time\":\"x\"}", &one, &why));

    // A file of this schema is appended to.
    const QString current = m_dir.filePath("two.csv");
    // Starts with one whole row under the current header, so a single append has to give two
    // records, read back here while the RecordFile is still open.
    QVERIFY(writeFile(current, recordCsvHeader() + '\n' + recordCsvRow(sampleRecord()) + '\n'));
    RecordFile file;
    QVERIFY2(file.open(current, &why), qPrintable(why));
    QVERIFY2(file.append(sampleRecord(), &why), qPrintable(why));
    QVERIFY2(readRecordFile(current, &read, &why), qPrintable(why));
    QCOMPARE(read.size(), 2);
}

void TestRecord::recordFromRun()
{
    UploadRecord record;
    // A new record already carries host, station, version and id, and its outcome is Failed until
    // something says otherwise, so a record written too early does not claim a success.
    QCOMPARE(record.host, QSysInfo::machineHostName());
    QCOMPARE(record.station, record.host);
    QCOMPARE(record.outcome, UploadRecord::Outcome::Failed);
    QCOMPARE(record.toolVersion, QStringLiteral(VPOD_VERSION));
    // Each upload its own id, so that a line that comes twice is known as one.
    QVERIFY(!QUuid::fromString(record.uploadId).isNull());
    QVERIFY(record.uploadId != UploadRecord().uploadId);

    TakenPort port;
    port.path = "/dev/ttyACM7";
    port.serialNumber = "SN1";
    port.vendorId = 0x0483;
    port.productId = 0x5740;
    record.setPort(port);
    QCOMPARE(record.port, QStringLiteral("/dev/ttyACM7"));
    QCOMPARE(record.serialNumber, QStringLiteral("SN1"));
    QCOMPARE(record.vendorId, 0x0483);
    QCOMPARE(record.productId, 0x5740);

    // No file of this name is made: size and digest come from the bytes handed in, here three of
    // them. The name is kept as given, and only firmwarePath is made absolute, against the current
    // folder.
    record.setImage(QStringLiteral("dir/a.firmware"), QByteArrayLiteral("abc"));
    QCOMPARE(record.firmware, QStringLiteral("dir/a.firmware"));
    QCOMPARE(record.firmwarePath, QDir::current().absoluteFilePath(QStringLiteral("dir/a.firmware")));
    QCOMPARE(record.size, qint64(3));
    QCOMPARE(record.sha256, QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    // The outcome in a workshop's English: the step, then what happened with the facts, no advice.
    UploadOutcome ended;
    ended.kind = UploadOutcome::Kind::DeviceFailed;
    ended.failure.step = UploadFailure::Step::Block;
    ended.failure.cause = UploadFailure::Cause::NoReply;
    ended.failure.status = -138;
    ended.failure.block = 17;
    ended.failure.blocks = 64;
    ended.failure.attempts = 6;
    ended.failure.timeoutMs = 1000;
    ended.portTaken = true;
    ended.port.path = "/dev/ttyACM8";
    ended.seconds = 2.5;
    // As the worker's thread saw them, not when the record is made.
    ended.startedMs = 1702857600000;
    ended.endedMs = 1702857602500;
    // Set to the opposite first, so that the check for Failed below shows the work of setOutcome()
    // and not the default of a new record.
    record.outcome = UploadRecord::Outcome::Succeeded;
    record.setOutcome(ended);
    QCOMPARE(record.outcome, UploadRecord::Outcome::Failed);
    QCOMPARE(record.code, QStringLiteral("block.no_reply"));
    // 1702857600000 ms after the epoch is midnight UTC of 18 December 2023, and 2500 ms more give
    // the end. time follows the end and not the clock, and the port changes from ttyACM7 to the
    // ttyACM8 that the outcome names.
    QCOMPARE(record.started, QDateTime(QDate(2023, 12, 18), QTime(0, 0), Qt::UTC));
    QCOMPARE(record.ended, QDateTime(QDate(2023, 12, 18), QTime(0, 0, 2, 500), Qt::UTC));
    QCOMPARE(record.time, record.ended);
    QCOMPARE(record.step, QStringLiteral("writing block 17 of 64"));
    QCOMPARE(record.message,
             QStringLiteral("The flight controller stopped answering. No reply came within 1 s. "
                            "6 attempts were made."));
    QCOMPARE(record.port, QStringLiteral("/dev/ttyACM8"));
    QCOMPARE(record.seconds, 2.5);
    // The step and the cause are still filled from before, but with this kind they no longer
    // count: the code is plain "abandoned", with no step in front.
    ended.kind = UploadOutcome::Kind::Aborted;
    record.setOutcome(ended);
    QCOMPARE(record.outcome, UploadRecord::Outcome::Abandoned);
    QCOMPARE(record.code, QStringLiteral("abandoned"));

    // The end is stamped once, in UTC; without the worker's times the start is the end less the seconds.
    record = UploadRecord();
    record.seconds = 2.5;
    // Taken just before finish() as the lower bound for its stamp, since the exact time cannot be
    // known beforehand.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    record.finish();
    QCOMPARE(record.ended, record.time);
    QCOMPARE(record.started, record.ended.addMSecs(-2500));
    QVERIFY(record.time.isValid());
    QCOMPARE(record.time.timeSpec(), Qt::UTC);
    QVERIFY(record.time >= before);
    const QDateTime stamped = record.time;
    // A day earlier is a value that finish() would not produce by itself, so finding it unchanged
    // after the second call shows that a time already set is kept.
    record.time = stamped.addDays(-1);
    record.finish();
    QCOMPARE(record.time, stamped.addDays(-1));
}

void TestRecord::outcomeCodes_data()
{
    QTest::addColumn<UploadOutcome>("outcome");
    QTest::addColumn<QString>("code");
    UploadOutcome ok;
    ok.kind = UploadOutcome::Kind::Succeeded;
    QTest::newRow("ok") << ok << "ok";
    const auto device = [](UploadFailure::Step step, UploadFailure::Cause cause) {
        UploadOutcome outcome;
        outcome.kind = UploadOutcome::Kind::DeviceFailed;
        outcome.failure.step = step;
        outcome.failure.cause = cause;
        return outcome;
    };
    // The same step and cause give one code whatever block and attempts: a database groups by it.
    UploadOutcome late = device(UploadFailure::Step::Block, UploadFailure::Cause::NoReply);
    late.failure.block = 18;
    late.failure.blocks = 32;
    QTest::newRow("block no reply") << late << "block.no_reply";
    QTest::newRow("clear flag") << device(UploadFailure::Step::ClearFlag, UploadFailure::Cause::NoReply)
                                << "clear_flag.no_reply";
    QTest::newRow("erase") << device(UploadFailure::Step::Erase, UploadFailure::Cause::LinkLost)
                           << "erase.link_lost";
    // The code's word for Step::Announce is block_count, not the name of the enumerator. Codes are
    // stored in records, so a changed word would part new lines from the older ones of the same
    // failure.
    QTest::newRow("block count") << device(UploadFailure::Step::Announce, UploadFailure::Cause::WrongReply)
                                 << "block_count.wrong_reply";
    QTest::newRow("out of step") << device(UploadFailure::Step::Block, UploadFailure::Cause::OutOfStep)
                                 << "block.out_of_step";
    QTest::newRow("jump") << device(UploadFailure::Step::Jump, UploadFailure::Cause::NotHandedOver)
                          << "jump.not_handed_over";
    UploadOutcome busy;
    busy.kind = UploadOutcome::Kind::PortUnusable;
    busy.portProblem.kind = PortOpenProblem::Kind::Busy;
    QTest::newRow("port busy") << busy << "port.busy";
    UploadOutcome denied = busy;
    denied.portProblem.kind = PortOpenProblem::Kind::PermissionDenied;
    QTest::newRow("permission") << denied << "port.permission_denied";
    UploadOutcome missing;
    missing.kind = UploadOutcome::Kind::FileUnusable;
    missing.file.kind = FirmwareFileProblem::Kind::Missing;
    QTest::newRow("file missing") << missing << "file.missing";
    UploadOutcome cancelled;
    cancelled.kind = UploadOutcome::Kind::Aborted;
    QTest::newRow("wait cancelled") << cancelled << "abandoned";
}

void TestRecord::outcomeCodes()
{
    QFETCH(UploadOutcome, outcome);
    QFETCH(QString, code);
    QCOMPARE(QString::fromStdString(outcomeCode(outcome)), code);
}

void TestRecord::firmwareInTheSystemsForm_data()
{
    // The window names a file as Qt does (forward slashes), the command line as the user typed it: a
    // shared record holds one form, the system's. A backslash is part of a name on Linux.
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("written");
#ifdef Q_OS_WIN
    QTest::newRow("from the window") << "C:/Users/me/固件/v2.firmware"
                                     << "C:\\Users\\me\\固件\\v2.firmware";
    QTest::newRow("as typed") << "fw\\v2.firmware"
                              << "fw\\v2.firmware";
#else
    QTest::newRow("from the window") << "/home/me/固件/v2.firmware"
                                     << "/home/me/固件/v2.firmware";
    QTest::newRow("backslash in a name") << "fw\\v2.firmware"
                                         << "fw\\v2.firmware";
#endif
}

void TestRecord::firmwareInTheSystemsForm()
{
    QFETCH(QString, firmware);
    QFETCH(QString, written);
    UploadRecord record = sampleRecord();
    record.setImage(firmware, QByteArrayLiteral("abc"));
    // Read through the JSON parser, so the comparison is with the name itself and not with its
    // escaped form, in which a backslash is doubled.
    QCOMPARE(QJsonDocument::fromJson(recordJson(record)).object().value("firmware").toString(), written);
    QList<CsvRow> rows;
    QVERIFY(parseCsv(recordCsvRow(record) + '\n', &rows));
    // Column 5 is firmware. value() gives an empty result where a row or column is missing, so the
    // check fails instead of stopping the program on an index out of range.
    QCOMPARE(QString::fromUtf8(rows.value(0).value(5)), written);
}

void TestRecord::formatFor_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<RecordFile::Format>("format");
    // Only the last suffix counts, in upper or lower case: RECORDS.Csv is CSV, records.csv.log is
    // not, and neither is a file named just csv, which has no suffix. The other names here all
    // lead to JSON Lines, so an unknown suffix is no error.
    QTest::newRow("csv") << QStringLiteral("/r/records.csv") << RecordFile::Format::Csv;
    QTest::newRow("CSV") << QStringLiteral("C:\\r\\RECORDS.Csv") << RecordFile::Format::Csv;
    QTest::newRow("jsonl") << QStringLiteral("records.jsonl") << RecordFile::Format::JsonLines;
    QTest::newRow("csv inside") << QStringLiteral("records.csv.log") << RecordFile::Format::JsonLines;
    QTest::newRow("no suffix") << QStringLiteral("csv") << RecordFile::Format::JsonLines;
}

void TestRecord::formatFor()
{
    QFETCH(QString, path);
    QFETCH(RecordFile::Format, format);
    QCOMPARE(RecordFile::formatFor(path), format);
}

void TestRecord::headerOnceAndAppends()
{
    const QString csvPath = m_dir.filePath(QStringLiteral("once.csv"));
    const QString jsonPath = m_dir.filePath(QStringLiteral("once.jsonl"));
    UploadRecord first = sampleRecord();
    UploadRecord second = sampleRecord();
    second.firmware = QStringLiteral("second.firmware");
    UploadRecord third = sampleRecord();
    third.time = QDateTime(); // stamped as it is appended

    QString error;
    for (const QString &path : {csvPath, jsonPath}) {
        {
            // The inner block closes this file before the same path is opened again. The second
            // open then finds content and must not write another header.
            RecordFile file;
            QVERIFY(!file.isOpen());
            QVERIFY2(file.open(path, &error), qPrintable(error));
            QVERIFY(file.isOpen());
            QCOMPARE(file.path(), path);
            QVERIFY2(file.append(first, &error), qPrintable(error));
            QVERIFY2(file.append(second, &error), qPrintable(error));
        }
        RecordFile again;
        QVERIFY2(again.open(path, &error), qPrintable(error));
        QVERIFY2(again.append(third, &error), qPrintable(error));
    }

    const QByteArray csv = readAll(csvPath);
    QList<CsvRow> rows;
    QVERIFY(parseCsv(csv, &rows));
    // One header and three rows. The JSON file has no header: its three lines split into four
    // parts, the last one empty after the final line break.
    QCOMPARE(rows.size(), 4);
    QVERIFY(
        csv.startsWith(recordCsvHeader() + "\n" + recordCsvRow(first) + "\n" + recordCsvRow(second) + "\n"));
    QVERIFY(!rows.at(3).at(0).isEmpty());

    const QList<QByteArray> lines = readAll(jsonPath).split('\n');
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), recordJson(first));
    QCOMPARE(lines.at(1), recordJson(second));
    QVERIFY(
        !QJsonDocument::fromJson(lines.at(2)).object().value(QStringLiteral("time")).toString().isEmpty());
    QVERIFY(lines.at(3).isEmpty());
}

void TestRecord::unfinishedLastLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("needsBreak");
    // needsBreak is true where the last byte is not a line feed, and nothing else is asked: a row
    // cut in the middle, a cut header and a note that ends in a carriage return are treated alike.
    // None of them is completed or removed.
    const QByteArray header = recordCsvHeader() + '\n';
    QTest::newRow("CSV, writer died mid-row") << "torn.csv" << header + "2024-05-06T07:08,bench" << true;
    QTest::newRow("CSV, header cut short") << "torn-header.csv" << QByteArray("time,host,po") << true;
    QTest::newRow("CSV, whole") << "whole.csv" << header + recordCsvRow(sampleRecord()) + '\n' << false;
    QTest::newRow("JSON, writer died mid-object")
        << "torn.jsonl" << recordJson(sampleRecord()).left(40) << true;
    QTest::newRow("JSON, hand-edited note") << "note.jsonl" << QByteArray("checked by Li\r") << true;
    QTest::newRow("JSON, whole") << "whole.jsonl" << recordJson(sampleRecord()) + '\n' << false;
}

void TestRecord::unfinishedLastLine()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, before);
    QFETCH(bool, needsBreak);
    const QString path = m_dir.filePath(name);
    QVERIFY(writeFile(path, before));

    UploadRecord record = sampleRecord();
    record.message = QStringLiteral("after the break");
    RecordFile file;
    QString error;
    QVERIFY2(file.open(path, &error), qPrintable(error));
    // Appended twice, because the missing break belongs before the first new line only; another
    // one would leave an empty line between the two.
    QVERIFY2(file.append(record, &error), qPrintable(error));
    QVERIFY2(file.append(record, &error), qPrintable(error));

    // What was there stays; the new lines are whole, each on a line of its own, and no header is put
    // into a file that has something in it.
    const QByteArray line =
        (file.format() == RecordFile::Format::Csv ? recordCsvRow(record) : recordJson(record)) + '\n';
    QCOMPARE(readAll(path), before + (needsBreak ? "\n" : "") + line + line);
}

void TestRecord::openErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("systemSays");
    const QString folder = m_dir.filePath(QStringLiteral("a-folder.csv"));
    QVERIFY(QDir().mkpath(folder));
    const QString readOnly = m_dir.filePath(QStringLiteral("read-only.csv"));
    QVERIFY(writeFile(readOnly, "kept\n"));
    QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    QTest::newRow("missing folder") << m_dir.filePath(QStringLiteral("no-such-folder/records.csv"))
                                    << QStringLiteral("No such file or directory");
    QTest::newRow("a folder") << folder << QStringLiteral("Is a directory");
    QTest::newRow("read-only file") << readOnly << QStringLiteral("Permission denied");
    QTest::newRow("no name") << QString() << QStringLiteral("no file named");
#ifndef Q_OS_WIN
    QTest::newRow("a device") << QStringLiteral("/dev/null") << QStringLiteral("not a regular file");
#endif
}

void TestRecord::openErrors()
{
    QFETCH(QString, path);
    QFETCH(QString, systemSays);
    // Tries the write instead of asking who runs the test: root may write despite the permission
    // bits, and then there would be no error to check. Opening for append and closing again leaves
    // the content as it was.
    if (path.endsWith(QLatin1String("read-only.csv")) && QFile(path).open(QIODevice::Append))
        QSKIP("this user may write a read-only file (root; Wine run by root)");
    // Empty for the missing path, the folder and the empty name. For the read-only file it holds
    // the line "kept", and there the last comparison shows that the failed open changed nothing.
    const QByteArray contentBefore = readAll(path);
    RecordFile file;
    QString error;
    QVERIFY(!file.open(path, &error));
    QVERIFY(!file.isOpen());
    const QString prefix = QStringLiteral("cannot write the record %1: ").arg(QDir::toNativeSeparators(path));
    QVERIFY2(error.startsWith(prefix), qPrintable(error));
#ifndef Q_OS_WIN
    // Windows words the system's errors its own way.
    QCOMPARE(error.mid(prefix.size()), systemSays);
#endif
    QCOMPARE(readAll(path), contentBefore);

    error.clear();
    // An object whose open() failed has to refuse an append and say why. error was cleared just
    // before, so the text can only come from this call.
    QVERIFY(!file.append(sampleRecord(), &error));
    QVERIFY(!error.isEmpty());
}

void TestRecord::fullDiskLeavesNoPart()
{
#ifdef Q_OS_WIN
    QSKIP("a file size limit for the process is a POSIX means");
#else
    // A limit on the size of files this process writes runs out part way through the line, as a full
    // disk does.
    const QString path = m_dir.filePath(QStringLiteral("full.csv"));
    const QByteArray before = recordCsvHeader() + '\n' + recordCsvRow(sampleRecord()) + '\n';
    QVERIFY(writeFile(path, before));
    RecordFile file;
    QString error;
    QVERIFY2(file.open(path, &error), qPrintable(error));

    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // The limit stands 40 bytes past the present end: the first 40 bytes of the new line fit and
    // the rest does not, which the message repeats as "only 40 of". Only the soft limit is
    // lowered, as an ordinary process could not raise the hard one again.
    limited.rlim_cur = rlim_t(before.size() + 40);
    // By default this signal ends the process when it writes past the limit. Ignored, it lets the
    // write fail with "File too large" instead, an error that append() can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The results are kept in variables and checked once the limit is back: a failed QVERIFY
    // returns at once and would leave the limit and the signal handling in force for the rest of
    // the program.
    const bool appended = file.append(sampleRecord(), &error);
    // Full from the start: nothing goes in at all.
    QString errorWhenFull;
    limited.rlim_cur = rlim_t(before.size());
    ::setrlimit(RLIMIT_FSIZE, &limited);
    const bool appendedWhenFull = file.append(sampleRecord(), &errorWhenFull);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!appended);
    QVERIFY2(error.startsWith(QStringLiteral("cannot write the record %1: only 40 of ").arg(path)),
             qPrintable(error));
    QVERIFY(!appendedWhenFull);
    QCOMPARE(errorWhenFull, QStringLiteral("cannot write the record %1: File too large").arg(path));
    // The 40 bytes that had gone in have to be out again, or the next append would find a torn
    // line before it.
    QCOMPARE(readAll(path), before);

    // With room again the file goes on as if nothing had happened.
    QVERIFY2(file.append(sampleRecord(), &error), qPrintable(error));
    QCOMPARE(readAll(path), before + recordCsvRow(sampleRecord()) + '\n');
#endif
}

QStringList TestRecord::startWriters(const QString &path, int writers, int count,
                                     std::vector<std::unique_ptr<QProcess>> *processes, bool asOrdinaryUser)
{
    // Start failures are collected for the caller to check: QVERIFY returns without a value, which
    // does not fit a function that returns a list.
    QStringList failures;
    for (int w = 0; w < writers; ++w) {
        auto process = std::make_unique<QProcess>();
        // What a writer prints on its error channel goes to that of the test, so the reason behind
        // an exit code of 1 or 2 can be read in the test's output.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(),
                       {asOrdinaryUser ? QStringLiteral("--append-unprivileged") : QStringLiteral("--append"),
                        path, QString::number(w), QString::number(count)});
        if (!process->waitForStarted(30000))
            failures << process->errorString();
        processes->push_back(std::move(process));
    }
    for (const auto &process : *processes)
        process->write("go\n");
    // write() only puts the line into a buffer. Waiting here sends it at once, without relying on
    // a running event loop, so the writers leave getchar() close together.
    for (const auto &process : *processes)
        process->waitForBytesWritten(30000);
    return failures;
}

void TestRecord::concurrentWriters()
{
    // 4 writers with 40 records each give 160 rows, 161 with the header. Forty records are enough
    // for message tails from none to 5955 letters, so that short and long lines meet.
    const int writers = 4;
    const int count = 40;
    const QString path = m_dir.filePath(QStringLiteral("shared.csv"));
    std::vector<std::unique_ptr<QProcess>> processes;
    const QStringList failures = startWriters(path, writers, count, &processes);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    for (const auto &process : processes) {
        QVERIFY(process->waitForFinished(120000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    // One header, and every record whole, once.
    QList<CsvRow> rows;
    QVERIFY(parseCsv(readAll(path), &rows));
    QCOMPARE(rows.size(), 1 + writers * count);
    // The writers meet a file that does not exist yet at about the same time, so each may find it
    // empty and the header its own to write. A second header would already have made the row count
    // above one too many.
    QCOMPARE(rows.at(0).join(','), recordCsvHeader());
    QSet<QByteArray> seen;
    for (int i = 1; i < rows.size(); ++i) {
        QCOMPARE(rows.at(i).size(), Keys.size());
        const QString message = QString::fromUtf8(rows.at(i).at(10));
        // The first line of a message reads like "writer 2 record 7": four words, with the numbers
        // at positions 1 and 3.
        const QStringList words = message.section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' '));
        QCOMPARE(words.size(), 4);
        QList<CsvRow> expected;
        QVERIFY(
            parseCsv(recordCsvRow(writerRecord(words.at(1).toInt(), words.at(3).toInt())) + '\n', &expected));
        QCOMPARE(rows.at(i), expected.value(0));
        // With the row count checked above, this completes the proof: 160 rows that are all right
        // and all different can only be each record once.
        QVERIFY2(!seen.contains(message.toUtf8()), qPrintable(message.left(40)));
        seen.insert(message.toUtf8());
    }
}

void TestRecord::killedWriter()
{
#ifdef Q_OS_WIN
    QSKIP("kills a writer with SIGKILL");
#else
    const QString path = m_dir.filePath(QStringLiteral("killed.jsonl"));
    // Counts line breaks, so a line still being written does not count. The file is read anew on
    // each call, because another process is changing it.
    const auto lineCount = [&path] { return readAll(path).count('\n'); };
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<QProcess>> processes;
        const QStringList failures = startWriters(path, 1, 0, &processes);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        // Counted from what the earlier rounds left: 15 more lines in round 0, 22 in round 1 and
        // 29 in round 2. The kill comes at whatever point the writer has reached by then, in the
        // middle of an append or between two.
        const int target = lineCount() + 15 + round * 7;
        QTRY_VERIFY_WITH_TIMEOUT(lineCount() >= target, 60000);
        processes.front()->kill();
        QVERIFY(processes.front()->waitForFinished(30000));
        // CrashExit shows that the writer was still at work when the signal came and had not ended
        // by itself with an error.
        QCOMPARE(processes.front()->exitStatus(), QProcess::CrashExit);
    }

    RecordFile file;
    QString error;
    QVERIFY2(file.open(path, &error), qPrintable(error));
    UploadRecord last = sampleRecord();
    last.message = QStringLiteral("the last");
    QVERIFY2(file.append(last, &error), qPrintable(error));

    const QByteArray content = readAll(path);
    QVERIFY(content.endsWith(recordJson(last) + '\n'));
    QList<QByteArray> lines = content.split('\n');
    // The content ends in a line break, so split() gives an empty part at the end. Taking it off
    // leaves the lines alone.
    QVERIFY(lines.takeLast().isEmpty());
    QVERIFY(lines.size() > 3 * 15);
    // Each line has to parse and to have all keys, those at the places of the three kills
    // included. A kill may cost the record in progress, but no torn line may be left in the file.
    for (const QByteArray &line : lines) {
        QJsonParseError parseError;
        const QJsonObject object = QJsonDocument::fromJson(line, &parseError).object();
        QVERIFY2(parseError.error == QJsonParseError::NoError, line.left(80).constData());
        QCOMPARE(object.keys().size(), Keys.size());
    }
#endif
}

void TestRecord::movedWhileKept_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("change"); // rename, delete, replace
    QTest::newRow("CSV renamed") << "renamed.csv"
                                 << "rename";
    QTest::newRow("JSON renamed") << "renamed.jsonl"
                                  << "rename";
    QTest::newRow("CSV deleted") << "deleted.csv"
                                 << "delete";
#ifndef Q_OS_WIN
    // Windows keeps the name of a deleted file that is still open until it is closed: nothing can take
    // its place meanwhile.
    QTest::newRow("CSV replaced") << "replaced.csv"
                                  << "replace";
#endif
}

void TestRecord::movedWhileKept()
{
    QFETCH(QString, name);
    QFETCH(QString, change);
#ifdef Q_OS_WIN
    // Windows takes the name of a file deleted while it is open away at once (the POSIX semantics of
    // recent NTFS), or lets nothing open it until it is closed; Wine does neither.
    if (change == QLatin1String("delete"))
        QSKIP("Wine lets a deleted file that is still open be opened by its name");
#endif
    const QString path = m_dir.filePath(name);
    const QString moved = path + QStringLiteral(".1");
    UploadRecord first = sampleRecord();
    first.message = QStringLiteral("first");
    UploadRecord second = sampleRecord();
    second.message = QStringLiteral("second");
    UploadRecord third = sampleRecord();
    third.message = QStringLiteral("third");

    RecordFile file;
    QString error;
    QVERIFY2(file.open(path, &error), qPrintable(error));
    const auto lineOf = [&file](const UploadRecord &record) {
        return (file.format() == RecordFile::Format::Csv ? recordCsvRow(record) : recordJson(record)) + '\n';
    };
    const QByteArray header =
        file.format() == RecordFile::Format::Csv ? recordCsvHeader() + '\n' : QByteArray();
    QString notice;
    QVERIFY2(file.append(first, &error, &notice), qPrintable(error));
    QVERIFY(notice.isEmpty());

    const QByteArray replacement("kept by someone else\n");
    // The RecordFile stays open during the change. On POSIX an open file stays the old one
    // whatever happens to its name, so append() has to find out that the name now leads elsewhere
    // or to nothing.
    if (change == QLatin1String("rename")) {
        QVERIFY(QFile::rename(path, moved));
    } else {
        QVERIFY(QFile::remove(path));
        if (change == QLatin1String("replace"))
            QVERIFY(writeFile(path, replacement));
    }
    QVERIFY2(file.append(second, &error, &notice), qPrintable(error));
    const QString shown = QDir::toNativeSeparators(path);
    QCOMPARE(notice,
             change == QLatin1String("replace")
                 ? QStringLiteral("the record %1 was replaced by another file; from here on records go "
                                  "to that file")
                       .arg(shown)
                 : QStringLiteral("the record %1 was moved or deleted; from here on records go to a new "
                                  "file %1")
                       .arg(shown));
    // Said once: the next line goes to the same file without a word.
    notice.clear();
    QVERIFY2(file.append(third, &error, &notice), qPrintable(error));
    QVERIFY(notice.isEmpty());

    // A new CSV file starts with the header; the replacement has content already and gets none, so
    // the lines simply follow it. The first record is in neither, as it stayed with the old file.
    QCOMPARE(readAll(path),
             (change == QLatin1String("replace") ? replacement : header) + lineOf(second) + lineOf(third));
    // The renamed file must hold nothing past the first record. Lines still sent to the old file
    // after the change would turn up here.
    if (change == QLatin1String("rename"))
        QCOMPARE(readAll(moved), header + lineOf(first));
}

void TestRecord::replacedByWhatItMustNotBe_data()
{
    QTest::addColumn<QString>("replacement"); // what the record's name leads to after the first line
    QTest::addColumn<QString>("refusal");
#ifndef Q_OS_WIN
    QTest::newRow("a symbolic link to the firmware") << "symlink"
                                                     << "it is the firmware file";
    QTest::newRow("a hard link to the firmware") << "hardlink"
                                                 << "it is the firmware file";
    QTest::newRow("a named pipe") << "fifo"
                                  << "not a regular file";
#else
    // The test skips itself on Windows, but only after it has fetched both columns, so the table
    // needs a row there too.
    QTest::newRow("links and pipes") << QString() << QString();
#endif
}

void TestRecord::replacedByWhatItMustNotBe()
{
    QFETCH(QString, replacement);
    QFETCH(QString, refusal);
    const QString firmware = m_dir.filePath(QStringLiteral("apart-%1.firmware").arg(replacement));
    // A block of one repeated byte, so that even a single record line written through a link would
    // show in the comparison.
    const QByteArray image(4096, '\x5a');
    QVERIFY(writeFile(firmware, image));
    const QString path = m_dir.filePath(QStringLiteral("apart-%1.csv").arg(replacement));

    RecordFile file;
    // Told before open(), so that the rule holds for the first opening as well as for a later
    // append that finds the name leading somewhere new.
    file.keepApartFromFirmware(firmware);
    QString error;
    QVERIFY2(file.open(path, &error), qPrintable(error));
    QVERIFY2(file.append(sampleRecord(), &error), qPrintable(error));

    // The name is freed first, because neither a link nor a pipe can be made under a name that
    // exists.
    QVERIFY(QFile::remove(path));
#ifndef Q_OS_WIN
    if (replacement == QLatin1String("symlink"))
        QVERIFY(QFile::link(firmware, path));
    else if (replacement == QLatin1String("hardlink"))
        QCOMPARE(::link(QFile::encodeName(firmware).constData(), QFile::encodeName(path).constData()), 0);
    else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#else
    QSKIP("links need POSIX here");
#endif
    QString notice;
    // With the pipe, the append also has to come back at all: opening a pipe for writing waits for
    // a reader by default, and there is none here.
    QVERIFY(!file.append(sampleRecord(), &error, &notice));
    QVERIFY2(error.contains(refusal), qPrintable(error));
    QCOMPARE(readAll(firmware), image);
    // Named the same way at the start, it is refused before a line is written.
    RecordFile again;
    again.keepApartFromFirmware(firmware);
    QVERIFY(!again.open(path, &error));
    QVERIFY2(error.contains(refusal), qPrintable(error));
    QCOMPARE(readAll(firmware), image);
}

void TestRecord::writeOnlyFile_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("between"); // what comes between what was there and the first new line
    const QByteArray header = recordCsvHeader() + '\n';
    QTest::newRow("unfinished last line") << header + "2024-05-06T07:08,bench" << QByteArray("\n");
    // Its end cannot be seen, so it is ended again: an empty line, never a glued one.
    QTest::newRow("whole") << header + recordCsvRow(sampleRecord()) + '\n' << QByteArray("\n");
    // That a file is empty can be told from its size, without the right to read it, so here the
    // header still goes in and no break is needed.
    QTest::newRow("empty") << QByteArray() << header;
}

void TestRecord::writeOnlyFile()
{
#ifdef Q_OS_WIN
    QSKIP("a file that may be written but not read is a POSIX means");
#else
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, between);
    // A folder the ordinary user may enter, and a file that anyone may write and no one but root read.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // QTemporaryDir gives its folder to the owner alone. The others need the right to enter it, or
    // a writer that has given up root could not reach the file.
    QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                     QFile::ReadOther | QFile::ExeOther));
    const QString path = folder.filePath(QStringLiteral("write-only.csv"));
    QVERIFY(writeFile(path, before));
    // The owner loses the right to read as well: when the test does not run as root, the writer is
    // the owner, and it too has to work without seeing the content.
    QVERIFY(QFile::setPermissions(path, QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));

    std::vector<std::unique_ptr<QProcess>> processes;
    const QStringList failures = startWriters(path, 1, 2, &processes, true);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    QVERIFY(processes.front()->waitForFinished(30000));
    // An exit code of 4 here would mean that the writer could not give up root, and 2 that the
    // record could not be opened without the right to read it.
    QCOMPARE(processes.front()->exitCode(), 0);

    // Now the test has to read the file itself, and as an ordinary user it has no right to until
    // this line.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    // The second line follows the first without a break: its writer knows that end as its own.
    QCOMPARE(readAll(path), before + between + recordCsvRow(writerRecord(0, 0)) + '\n' +
                                recordCsvRow(writerRecord(0, 1)) + '\n');
#endif
}

void TestRecord::sameFileByIdentity_data()
{
    QTest::addColumn<QString>("a"); // HERE: a folder with the file "fw.bin"
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("one name") << "HERE/fw.bin"
                              << "HERE/fw.bin" << true;
    QTest::newRow("another spelling") << "HERE/fw.bin"
                                      << "HERE/./sub/../fw.bin" << true;
    QTest::newRow("another file") << "HERE/fw.bin"
                                  << "HERE/other.bin" << false;
    // Neither file exists, so there is no identity to compare and the names have to decide: equal
    // names are one file, as here, and different ones are two, as in the next row.
    QTest::newRow("one name, not there yet") << "HERE/new.csv"
                                             << "HERE/new.csv" << true;
    QTest::newRow("two names, neither there") << "HERE/new.csv"
                                              << "HERE/new.bin" << false;
    // Two empty names are equal as text but name no file, so they must not count as the same one.
    QTest::newRow("no name") << ""
                             << "" << false;
#ifndef Q_OS_WIN
    QTest::newRow("a hard link") << "HERE/fw.bin"
                                 << "HERE/hard.csv" << true;
    QTest::newRow("a symbolic link") << "HERE/soft.csv"
                                     << "HERE/fw.bin" << true;
    QTest::newRow("a link to a link") << "HERE/soft2.csv"
                                      << "HERE/hard.csv" << true;
#endif
}

void TestRecord::sameFileByIdentity()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QTemporaryDir here;
    QVERIFY(here.isValid());
    QVERIFY(writeFile(here.filePath("fw.bin"), "image"));
    // The same content as fw.bin, so a comparison of bytes would take the two for one file.
    QVERIFY(writeFile(here.filePath("other.bin"), "image"));
    // Needed for the spelling "./sub/../fw.bin": where the system follows a path step by step, it
    // leads back only if sub exists.
    QVERIFY(QDir(here.path()).mkdir("sub"));
#ifndef Q_OS_WIN
    QCOMPARE(::link(QFile::encodeName(here.filePath("fw.bin")).constData(),
                    QFile::encodeName(here.filePath("hard.csv")).constData()),
             0);
    QVERIFY(QFile::link(here.filePath("fw.bin"), here.filePath("soft.csv")));
    // The target is relative, and the system looks it up in the folder of the link. soft2.csv
    // leads to soft.csv and from there to fw.bin, which is the same file as hard.csv.
    QVERIFY(QFile::link("soft.csv", here.filePath("soft2.csv")));
#endif
    a.replace("HERE", here.path());
    b.replace("HERE", here.path());
    // QTEST compares with the column "same" of the current row. Both orders are tried, because the
    // answer must not depend on which name comes first.
    QTEST(sameFile(a, b), "same");
    QTEST(sameFile(b, a), "same");
}

void TestRecord::fileStateSeesChanges()
{
    const QString path = m_dir.filePath(QStringLiteral("watched.bin"));
    QVERIFY(writeFile(path, "12345678"));
    // A snapshot: start keeps its values when the file changes later, and a second look at an
    // untouched file has to give an equal one.
    const FileState start = FileState::of(path);
    QVERIFY(start.exists);
    QCOMPARE(start.size, qint64(8));
    QCOMPARE(FileState::of(path), start);

    // The same size, written again: only its time tells.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Moves the time by hand instead of waiting for the clock. Five seconds are enough to show
    // even where a file system keeps its times in steps of a second or two.
    QVERIFY(file.setFileTime(file.fileTime(QFileDevice::FileModificationTime).addSecs(5),
                             QFileDevice::FileModificationTime));
    file.close();
    const FileState touched = FileState::of(path);
    // The two questions differ: sameFileAs() asks whether it is still the same file, and !=
    // whether something about it has changed. For a touched file both are true.
    QVERIFY(touched.sameFileAs(start));
    QVERIFY(touched != start);

    // Another file under the name, of the same size and time.
    const QString other = m_dir.filePath(QStringLiteral("watched.new"));
    // Copied while the original still exists, so the two cannot share an identity. A file made
    // after the removal might be given the old one's number again.
    QVERIFY(QFile::copy(path, other));
    QFile copy(other);
    QVERIFY(copy.open(QIODevice::ReadWrite));
    // With size and time made equal, only the identity of the file is left to tell the two apart.
    QVERIFY(copy.setFileTime(QFileInfo(path).lastModified(), QFileDevice::FileModificationTime));
    copy.close();
    QVERIFY(QFile::remove(path));
    QVERIFY(!FileState::of(path).exists);
    QVERIFY(FileState::of(path) != touched);
    QVERIFY(QFile::rename(other, path));
    const FileState replaced = FileState::of(path);
    QCOMPARE(replaced.size, touched.size);
    QVERIFY(!replaced.sameFileAs(touched));
    QVERIFY(replaced != touched);
    // A missing file gives the default state. Two missing files therefore compare equal, and the
    // check above shows that such a state differs from that of a file that was there.
    QCOMPARE(FileState::of(m_dir.filePath("nothing")), FileState());
}

int main(int argc, char *argv[])
{
    // Five arguments in all: program, option, path, writer number and count, just as
    // startWriters() passes them. Other command lines are left to QtTest.
    const bool unprivileged = argc == 5 && qstrcmp(argv[1], "--append-unprivileged") == 0;
#ifndef Q_OS_WIN
    // Root may read any file: the writer that must not gives it up, once it runs (the program itself
    // may lie where an ordinary user cannot reach it).
    const uid_t nobody = 65534;
    // The group goes first, since a process that has given up root may no longer change its group.
    // For a user other than root the condition stops at geteuid(), and the writer runs with the
    // rights it has.
    if (unprivileged && ::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
        return 4;
#endif
    // Comes before the QCoreApplication and the tests: a writer uses no event loop, and QtTest
    // would not know these options.
    if (argc == 5 && (unprivileged || qstrcmp(argv[1], "--append") == 0))
        return runWriter(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(),
                         QByteArray(argv[4]).toInt());
    QCoreApplication app(argc, argv);
    TestRecord test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_record.moc"
