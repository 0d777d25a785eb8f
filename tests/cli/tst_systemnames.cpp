/*
 * Checks that file names survive the way from raw bytes to QString and back, and that bytes which
 * are not valid UTF-8 are shown to the user as \xNN escapes. Qt Test runs initTestCase() first; it
 * calls keepNamesExact() and keeps the codec that the table-driven test later uses for the shown
 * form. The locale codec is shared by the whole process, so the last test, which swaps it for GBK,
 * has to put it back.
 */
#include "systemnames.h"

#include <QtTest>

class TestSystemNames : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void namesKeepTheirBytes_data();
    void namesKeepTheirBytes();
    void sequenceCutBetweenChunks();
    void lostArgumentInAnotherLocale();

private:
    QTextCodec *m_shown = nullptr;
};

void TestSystemNames::initTestCase()
{
#ifdef Q_OS_WIN
    QSKIP("Windows hands names over as UTF-16");
#endif
    // 106 is the registered MIB number of UTF-8; under another codec the expected strings would
    // not hold.
    if (QTextCodec::codecForLocale()->mibEnum() != 106)
        QSKIP("the locale's codec is not UTF-8");
    m_shown = keepNamesExact();
    QVERIFY(m_shown);
}

void TestSystemNames::namesKeepTheirBytes_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown"); // as the user reads it

    QTest::newRow("ASCII") << QByteArray("fw v2.firmware") << "fw v2.firmware";
    QTest::newRow("Chinese in UTF-8") << QByteArray("\xe5\x9b\xba\xe4\xbb\xb6.bin") << QString("固件.bin");
    QTest::newRow("four-byte character") << QByteArray("\xf0\x9f\x9a\x81") << QString("🚁");
    QTest::newRow("Chinese in GBK") << QByteArray("fw-\xd6\xd0\xce\xc4.bin") << "fw-\\xD6\\xD0\\xCE\\xC4.bin";
    QTest::newRow("GBK beside UTF-8") << QByteArray("\xe4\xb8\xad-\xd6\xd0") << QString("中-\\xD6\\xD0");
    QTest::newRow("sequence cut short") << QByteArray("a\xe4\xb8") << "a\\xE4\\xB8";
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << "\\xC0\\xAF";
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xb3\x96") << "\\xED\\xB3\\x96";
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << "\\xF4\\x90\\x80\\x80";
    QTest::newRow("lone continuation bytes") << QByteArray("\x80\xbf") << "\\x80\\xBF";
}

void TestSystemNames::namesKeepTheirBytes()
{
    QFETCH(QByteArray, name);
    const QString decoded = QFile::decodeName(name);
    QCOMPARE(QFile::encodeName(decoded), name);
    // The decoded string is not yet readable text: m_shown turns it into UTF-8 with the escapes,
    // so the byte D6 comes out as the four characters \xD6.
    QTEST(QString::fromUtf8(m_shown->fromUnicode(decoded)), "shown");
    // Records and --json carry the name as messages show it.
    QTEST(withBytesShown(decoded), "shown");
    const char *argv[] = {"vpod-upload", name.constData()};
    QCOMPARE(argumentLostInDecoding(2, argv), QString());
}

void TestSystemNames::sequenceCutBetweenChunks()
{
    // A character whose bytes come in two reads is one character, not escaped bytes.
    const QByteArray bytes("\xe5\x9b\xba-\xd6x");
    // The first call gets E5 9B, the second BA 2D D6 78, so the decoder has to carry two bytes
    // over.
    std::unique_ptr<QTextDecoder> decoder(QTextCodec::codecForLocale()->makeDecoder());
    QString text = decoder->toUnicode(bytes.constData(), 2);
    text += decoder->toUnicode(bytes.constData() + 2, 4);
    QCOMPARE(text, QFile::decodeName(bytes));
    QCOMPARE(text.left(2), QString("固-"));
}

void TestSystemNames::lostArgumentInAnotherLocale()
{
    // A GBK locale cannot give back a UTF-8 name; keepNamesExact() changes nothing there.
    QTextCodec *before = QTextCodec::codecForLocale();
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    QVERIFY(gbk);
    QTextCodec::setCodecForLocale(gbk);
    const bool changed = keepNamesExact() != nullptr;
    const char *argv[] = {"vpod-upload", "-p", "/dev/ttyACM0", "\xd6\xd0.bin", "\xe4\xb8\xad.bin"};
    const QString lost = argumentLostInDecoding(5, argv);
    const QString none = argumentLostInDecoding(4, argv);
    // Restored before the checks, because a failed QVERIFY returns at once and would leave GBK
    // set.
    QTextCodec::setCodecForLocale(before);

    QVERIFY(!changed);
    QCOMPARE(lost, gbk->toUnicode(argv[4]));
    QCOMPARE(none, QString());
}

QTEST_GUILESS_MAIN(TestSystemNames)
#include "tst_systemnames.moc"
