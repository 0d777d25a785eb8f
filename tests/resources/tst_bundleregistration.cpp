#include <QFile>
#include <QtTest>

// Links the bundle exactly as the program does and never names its initialiser: the entries are
// only there if registration happens by itself during static initialisation, which an archive
// library (whose unreferenced object the linker drops) would not give.
class TestBundleRegistration : public QObject
{
    Q_OBJECT

private slots:
    void bundleIsRegisteredBeforeMainCode()
    {
        for (const char *path : {":/images/zh_CN.qm", ":/images/zh_TW.qm", ":/images/m9ico.ico"})
            QVERIFY2(QFile::exists(QString::fromLatin1(path)), path);
    }
};

QTEST_GUILESS_MAIN(TestBundleRegistration)
#include "tst_bundleregistration.moc"
