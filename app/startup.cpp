#include "startup.h"

#include "mainwindow.h"
#include "openfilelimit.h"
#include "recordkeeper.h"
#include "runlog.h"
#include "serialport.h"
#include "uploader.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

QString catalogueForLocale(const QString &localeName)
{
    // Taiwan gets the Simplified Chinese catalogue too; other Chinese locales get English.
    if (localeName.contains(QLatin1String("zh_CN")) || localeName.contains(QLatin1String("zh_TW")))
        return QStringLiteral(":images/zh_CN.qm");
    return QString();
}

QStringList qtCatalogueFolders()
{
    // Beside the program where the Windows package bundles them, else where the system keeps them.
    return {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
            QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
}

namespace {

bool loadQtCatalogue(QTranslator &translator, const QString &ourCatalogue)
{
    // Qt's own texts (dialog buttons, the file dialog) follow the language our catalogue gives the window.
    // They are all qtbase's. Its catalogue is loaded by itself: qt_zh_CN.qm holds no texts, only the names
    // of qtbase's, qtscript's, qtmultimedia's and qtxmlpatterns' catalogues, and fails to load unless every
    // one of them is beside it.
    if (ourCatalogue.isEmpty())
        return false;
    const QString name = QStringLiteral("qtbase_") + QFileInfo(ourCatalogue).completeBaseName();
    for (const QString &folder : qtCatalogueFolders()) {
        if (translator.load(name, folder))
            return true;
    }
    return false;
}

void enableDisplayScaling()
{
    // The window's fixed geometry is in logical pixels: on a scaled display (125 %, 150 %, 200 %) the
    // whole window and its dialogs grow with the text, instead of the text outgrowing its widgets.
    // Fractional factors are kept: rounding 150 % to 200 % or 125 % to 100 % would bring the clipping back.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

} // namespace

int runUploader(int &argc, char **argv, const std::function<void(MainWindow &)> &whenShown)
{
    enableDisplayScaling();
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(SettingsOrganization));
    QCoreApplication::setApplicationName(QLatin1String(SettingsApplication));

    const QString localeName = QLocale::system().name();
    QTranslator translator;
    const QString catalogue = catalogueForLocale(localeName);
    // A catalogue that does not load leaves the translator empty, and English shows.
    if (!catalogue.isEmpty())
        static_cast<void>(translator.load(catalogue));
    QTranslator qtTranslator;
    if (loadQtCatalogue(qtTranslator, catalogue))
        QCoreApplication::installTranslator(&qtTranslator);
    // Installed before the window exists, so that its texts are translated from the first display.
    QCoreApplication::installTranslator(&translator);

    RunLog log(RunLog::standardFolder());
    // The file gets one line per exchange; the lines of every reply byte, four a block, go to the
    // diagnostic output only, as they did before there was a file.
    log.setRoute(lcIap().categoryName(), RunLog::Route::OutputOnly);
    log.setRoute(lcIapExchange().categoryName(), RunLog::Route::FileOnly);
    log.install();

    MainWindow window;
    window.show();
    if (whenShown)
        whenShown(window);
    const int result = app.exec();

    if (window.workerThreadRunning()) {
        // A thread that has not ended when the window closed (an upload, which cannot be stopped, or a
        // port listing that takes its time) is not waited for. Tearing the application down would pull
        // objects from under it, so the process ends here, without teardown. The system closes the port
        // with the process; its lock file is ours to remove. The log's queue goes out first.
        log.flush();
        std::fflush(nullptr);
        SerialPort::releaseLocksForExit();
        std::_Exit(result);
    }
    return result;
}
