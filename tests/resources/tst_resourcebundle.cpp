#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QResource>
#include <QTranslator>
#include <QtEndian>
#include <QtTest>

#include <algorithm>

namespace {

struct CatalogueEntry
{
    const char *context;
    const char *source;
    const char *translation; // nullptr: the entry exists but carries no translation
};

// What the Chinese interface shows; the full-width commas and the odd ASCII spacing are deliberate.
const CatalogueEntry kChineseCatalogue[] = {
    {"MainWindow", "Auto Update", "自动升级"},
    {"MainWindow", "Cancel", "取消"},
    {"MainWindow", "FW Update fail,Try again.", "固件升级失败，请重试"},
    {"MainWindow", "FW Update success", "固件升级成功"},
    {"MainWindow", "V-POD Uploader", "V-POD 升级工具"},
    {"MainWindow", "Link the USB port on drone with that of the PC by your USB cable",
     "请用USB数据线连接飞行器USB接口与计算机的USB端口"},
    {"MainWindow", "Open Firmware File", nullptr},
    {"MainWindow", "Please click on the open button to choose the firmware file",
     "请点击打开按钮选择固件文件"},
    {"MainWindow", "Please disconnect all power of the drone, connect the USB",
     "请断开飞行器所有电源，连接USB"},
    {"MainWindow", "What the update is doing", "当前的升级步骤"},
    {"MainWindow", "Waiting for the flight controller...", "正在等待飞控…"},
    {"MainWindow", "Flight controller found on %1", "已在 %1 上找到飞控"},
    {"MainWindow", "Erasing the flash (up to 20 seconds)...", "正在擦除闪存（最多20秒）…"},
    {"MainWindow", "Writing block %1 of %2...", "正在写入第 %1 块，共 %2 块…"},
    {"MainWindow", "Starting the new firmware...", "正在启动新固件…"},
    {"MainWindow", "Done.", "完成。"},
    {"MainWindow", "Failed.", "失败。"},
    {"MainWindow", "about:blank", nullptr},
    {"MainWindow", "fileName", "文件名"},
    {"MainWindow", "open", "打开"},
    // The window's keyboard help, the reasons of failures and the question before closing.
    {"MainWindow", "Choose the firmware file", "选择固件文件"},
    {"MainWindow", "Write the chosen firmware into the flight controller", "将所选固件写入飞控"},
    {"MainWindow", "Stop waiting for the flight controller", "停止等待飞控"},
    {"MainWindow", "Details...", "详情…"},
    {"MainWindow", "Why the update failed", "升级失败的原因"},
    {"MainWindow",
     "An upload is running. If you close now the flight controller stays in its bootloader and needs a new "
     "upload. Close anyway?",
     "正在升级。如果现在关闭，飞控将停留在引导程序中，需要重新升级。仍要关闭吗？"},
    {"MainWindow", "The update stopped before the flight controller was written; no reason was reported.",
     "升级在写入飞控之前停止，未报告原因。"},
    {"MainWindow", "The diagnostic lines of this run are in %1", "本次运行的诊断信息位于 %1"},
    // The window's record of uploads, when it is switched on.
    {"MainWindow", "FW Update success, but its record was not written", "固件升级成功，但未能写入记录"},
    // The open dialog, and a firmware file that cannot be used or has another name.
    {"MainWindow", "open file", "打开文件"},
    {"MainWindow", "Firmware Files (*.firmware)", "固件文件 (*.firmware)"},
    {"MainWindow", "The firmware file cannot be used", "无法使用该固件文件"},
    // The window's frame around the failure texts, which have a context of their own (FailureWords,
    // checked by tst_failurewords against everything the composer can say).
    {"MainWindow", "Where it stopped: %1.", "停止时的步骤：%1。"},
    {"MainWindow", "Make the record's folder and file writable, or change the setting %1 in %2.",
     "请让记录的文件夹和文件可写，或者修改 %2 中的设置 %1。"},
    {"MainWindow",
     "%1 does not end in .firmware, so it may not be firmware for the flight controller. Use it anyway?",
     "%1 的扩展名不是 .firmware，可能不是飞控的固件。仍要使用吗？"},
    // The line under the buttons: the time waited, the ports seen and not taken, the time left, a Cancel.
    {"MainWindow", "Cancelled: nothing was written.", "已取消：未写入任何内容。"},
    {"MainWindow", "No firmware file is chosen yet.", "尚未选择固件文件。"},
    {"MainWindow", "%1 (a debugger's port)", "%1（调试器的端口）"},
    {"MainWindow", "%1 (not a flight controller's port)", "%1（不是飞控的端口）"},
    {"MainWindow", "%1 %2 s", "%1 %2 秒"},
    {"MainWindow", "%1; seen, not taken: %2", "%1；已发现但未使用：%2"},
    {"MainWindow", "%1 about %2 s left", "%1 约剩 %2 秒"},
    // The next drone, after a success.
    {"MainWindow", "Waiting for the next drone (%1 is being written by another window)...",
     "正在等待下一架飞行器（%1 正由另一个窗口写入）…"},
    {"MainWindow", "%1 Next drone: %2", "%1 下一架飞行器：%2"},
    {"MainWindow", "Waiting for the next drone (unplug the one just written)...",
     "正在等待下一架飞行器（请拔下刚写好的那一架）…"},
    // The details of a failure hand the run's log over.
    {"MainWindow", "Copy the log's path", "复制日志的路径"},
    {"MainWindow", "Save a copy of the log...", "保存日志副本…"},
    {"MainWindow", "Save a copy of the log", "保存日志副本"},
    {"MainWindow", "The log could not be copied to %1.", "无法将日志复制到 %1。"},
    // The port's own words, which the window's failure texts carry as values.
    {"PortTexts", "the device was removed or stopped answering", "设备已被拔出或不再应答"},
    {"PortTexts", "the port is busy (another program holds it)", "端口正忙（另一个程序正在使用它）"},
    {"PortTexts", "permission denied", "权限不足"},
    {"PortTexts", "no such device", "没有这个设备"},
    {"PortTexts", "the port is closed", "端口已关闭"},
    {"PortTexts", "the program is ending", "程序正在退出"},
    {"PortTexts", "write error: the device did not take the bytes in time", "写入错误：设备没有及时接收数据"},
    {"PortTexts", "serial port error", "串口错误"},
    {"PortTexts", "not a serial port", "不是串口"},
    {"ORVA_Uploader", "Error, Please try again", "错误，请重试"},
    {"ORVA_Uploader", "FW file error!", "固件文件错误"},
    {"ORVA_Uploader", "FW file read error", "固件文件读取错误"},
    {"ORVA_Uploader", "FW update error,Please try again", "固件升级错误，请重试"},
    {"ORVA_Uploader", "Please disconnect all power,replug the FC,let it restart", "请断开所有电源，重插飞控"},
    {"ORVA_Uploader", "Updating", "升级中"},
    {"ORVA_Uploader", "update OK!", "升级成功"},
};

const QByteArray kQmMagic = QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");
const QString kMissing = QStringLiteral("<no translation>");

QByteArray resourceBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList allResourcePaths()
{
    QStringList paths;
    QDirIterator it(QStringLiteral(":/"), QDir::AllEntries | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    paths.sort();
    return paths;
}

QString describe(const QString &context, const QString &source, const QString &comment,
                 const QString &translation)
{
    return context + QLatin1Char('|') + source + QLatin1Char('|') + comment + QLatin1Char('|') + translation;
}

// Reads the message records of a compiled catalogue, one described entry each. QTranslator cannot
// tell a missing entry from one without translation, and lconvert shows both alike, so the file is
// read directly. Returns an empty list with *error set when the file is not what lrelease writes.
QStringList readQmMessages(const QByteArray &qm, QString *error)
{
    enum : uchar
    {
        Messages = 0x69,
        TagEnd = 1,
        TagTranslation = 3,
        TagSourceText = 6,
        TagContext = 7,
        TagComment = 8
    };
    const auto fail = [error](const QString &why) {
        *error = why;
        return QStringList();
    };
    if (!qm.startsWith(kQmMagic))
        return fail(QStringLiteral("no catalogue magic"));

    QByteArray messages;
    for (int pos = kQmMagic.size(); pos < qm.size();) {
        if (pos + 5 > qm.size())
            return fail(QStringLiteral("truncated block header at %1").arg(pos));
        const uchar tag = uchar(qm.at(pos));
        const quint32 length = qFromBigEndian<quint32>(qm.constData() + pos + 1);
        if (length > quint32(qm.size() - pos - 5))
            return fail(QStringLiteral("block 0x%1 runs past the end").arg(tag, 0, 16));
        if (tag == Messages)
            messages = qm.mid(pos + 5, int(length));
        pos += 5 + int(length);
    }

    struct Message
    {
        QString context, source, comment, translation = kMissing;
    };
    QStringList entries;
    Message message;
    for (int pos = 0; pos < messages.size();) {
        const uchar tag = uchar(messages.at(pos++));
        if (tag == TagEnd) {
            entries << describe(message.context, message.source, message.comment, message.translation);
            message = Message();
            continue;
        }
        if (pos + 4 > messages.size())
            return fail(QStringLiteral("truncated message field at %1").arg(pos));
        const quint32 length = qFromBigEndian<quint32>(messages.constData() + pos);
        pos += 4;
        if (tag == TagTranslation && length == 0xffffffffu)
            continue; // a null string: lrelease's way of storing "no translation"
        if (length > quint32(messages.size() - pos))
            return fail(QStringLiteral("message field 0x%1 runs past the end").arg(tag, 0, 16));
        const QByteArray field = messages.mid(pos, int(length));
        pos += int(length);
        switch (tag) {
        case TagTranslation:
            message.translation.clear();
            for (int i = 0; i + 1 < field.size(); i += 2)
                message.translation += QChar(qFromBigEndian<quint16>(field.constData() + i));
            break;
        case TagSourceText:
            message.source = QString::fromUtf8(field);
            break;
        case TagContext:
            message.context = QString::fromUtf8(field);
            break;
        case TagComment:
            message.comment = QString::fromUtf8(field);
            break;
        default:
            return fail(QStringLiteral("unexpected message field 0x%1").arg(tag, 0, 16));
        }
    }
    return entries;
}

} // namespace

// The first test finds the bundle registered without any Q_INIT_RESOURCE: linking its object file
// registers it during static initialisation, which the program relies on.
class TestResourceBundle : public QObject
{
    Q_OBJECT

private slots:
    void bundleHoldsExactlyTheThreeImages()
    {
        // Qt's own libraries register bundles of their own, which differ between builds; what the
        // bundle adds is told apart by unregistering it.
        const QStringList withBundle = allResourcePaths();
        Q_CLEANUP_RESOURCE(vpod_resources);
        const QStringList withoutBundle = allResourcePaths();
        Q_INIT_RESOURCE(vpod_resources);

        QStringList added;
        for (const QString &path : withBundle) {
            if (!withoutBundle.contains(path))
                added << path;
        }
        QCOMPARE(added,
                 QStringList({":/images", ":/images/m9ico.ico", ":/images/zh_CN.qm", ":/images/zh_TW.qm"}));
        QCOMPARE(withBundle.size(), withoutBundle.size() + added.size());

        // The program loads its catalogue by a path without the slash after the colon.
        QVERIFY(QFile::exists(":images/zh_CN.qm"));
        QCOMPARE(resourceBytes(":images/zh_CN.qm"), resourceBytes(":/images/zh_CN.qm"));
    }

    void entriesAreStoredAsIntended_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("compression");
        QTest::newRow("zh_CN catalogue") << ":/images/zh_CN.qm" << int(QResource::NoCompression);
        QTest::newRow("zh_TW catalogue") << ":/images/zh_TW.qm" << int(QResource::NoCompression);
        QTest::newRow("icon") << ":/images/m9ico.ico" << int(QResource::ZlibCompression);
    }

    void entriesAreStoredAsIntended()
    {
        QFETCH(QString, path);
        QFETCH(int, compression);
        const QResource resource(path);
        QVERIFY(resource.isValid());
        QCOMPARE(int(resource.compressionAlgorithm()), compression);
    }

    void translatorShowsTheCatalogueTexts()
    {
        QTranslator translator;
        QVERIFY(translator.load(":images/zh_CN.qm"));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        for (const CatalogueEntry &entry : kChineseCatalogue) {
            const QString translated = translator.translate(entry.context, entry.source);
            const QString shown = QCoreApplication::translate(entry.context, entry.source);
            if (entry.translation) {
                QCOMPARE(translated, QString::fromUtf8(entry.translation));
                QCOMPARE(shown, QString::fromUtf8(entry.translation));
            } else {
                // Null, not empty: an empty translation would blank the text instead of keeping English.
                QVERIFY2(translated.isNull(), entry.source);
                QCOMPARE(shown, QString::fromUtf8(entry.source));
            }
        }
        QCoreApplication::removeTranslator(&translator);
    }

    void catalogueHoldsExactlyTheTableEntries()
    {
        QString error;
        QStringList entries = readQmMessages(resourceBytes(":/images/zh_CN.qm"), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const QString &entry) { return entry.startsWith("FailureWords|"); }),
                      entries.end());

        QStringList expected;
        for (const CatalogueEntry &entry : kChineseCatalogue)
            expected << describe(entry.context, entry.source, QString(),
                                 entry.translation ? QString::fromUtf8(entry.translation) : kMissing);
        entries.sort();
        expected.sort();
        QCOMPARE(entries, expected);
    }

    void taiwanCatalogueIsTheBareMagic()
    {
        QCOMPARE(resourceBytes(":/images/zh_TW.qm"), kQmMagic);
        QTranslator translator;
        QVERIFY(translator.load(":/images/zh_TW.qm"));
        QVERIFY(translator.isEmpty());
    }

    void iconIsOneBitmapWithAndMask()
    {
        const QByteArray ico = resourceBytes(":/images/m9ico.ico");
        const auto u16 = [&ico](int at) { return qFromLittleEndian<quint16>(ico.constData() + at); };
        const auto u32 = [&ico](int at) { return qFromLittleEndian<quint32>(ico.constData() + at); };
        const int side = 256, xorSize = side * side * 4, andSize = side / 8 * side, dibHeader = 40;
        QVERIFY(ico.size() >= 22);

        QCOMPARE(u16(0), quint16(0));                 // reserved
        QCOMPARE(u16(2), quint16(1));                 // icon, not cursor
        QCOMPARE(u16(4), quint16(1));                 // one image
        QCOMPARE(ico.mid(6, 4), QByteArray(4, '\0')); // width and height 0 mean 256; no palette
        QCOMPARE(u16(10), quint16(1));                // planes
        QCOMPARE(u16(12), quint16(32));               // bits per pixel
        const quint32 size = u32(14), offset = u32(18);
        QCOMPARE(size, quint32(dibHeader + xorSize + andSize));
        QCOMPARE(quint64(offset) + size, quint64(ico.size()));

        const int dib = int(offset);
        QVERIFY2(!ico.mid(dib).startsWith("\x89PNG"), "the image is stored as PNG");
        QCOMPARE(u32(dib), quint32(dibHeader));
        QCOMPARE(qint32(u32(dib + 4)), side);
        QCOMPARE(qint32(u32(dib + 8)), 2 * side); // colour bitmap and AND mask together
        QCOMPARE(u16(dib + 12), quint16(1));
        QCOMPARE(u16(dib + 14), quint16(32));
        QCOMPARE(u32(dib + 16), quint32(0)); // BI_RGB

        // A set mask bit must mean a fully transparent pixel, or old renderers punch holes.
        const char *pixels = ico.constData() + dib + dibHeader;
        const char *mask = pixels + xorSize;
        int transparent = 0;
        for (int row = 0; row < side; ++row) {
            for (int x = 0; x < side; ++x) {
                const bool masked = uchar(mask[row * side / 8 + x / 8]) & (0x80 >> (x % 8));
                const bool clear = uchar(pixels[(row * side + x) * 4 + 3]) == 0;
                if (masked != clear)
                    QFAIL(qPrintable(
                        QStringLiteral("mask disagrees with alpha at row %1, x %2").arg(row).arg(x)));
                transparent += clear;
            }
        }
        QVERIFY(transparent > 0);
        QVERIFY(transparent < side * side);
    }

    void iconLoadsWithAlpha()
    {
        const QImage image(":/images/m9ico.ico");
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(256, 256));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(image.pixel(128, 128)), 255);

        const QIcon icon(":/images/m9ico.ico");
        QVERIFY(!icon.isNull());
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    }
};

QTEST_MAIN(TestResourceBundle)
#include "tst_resourcebundle.moc"
