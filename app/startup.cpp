#include "startup.h"

#include "mainwindow.h"

#include <QApplication>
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

int runUploader(int &argc, char **argv, const std::function<void(MainWindow &)> &whenShown)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Update Tool"));

    const QString localeName = QLocale::system().name();
    QTranslator translator;
    const QString catalogue = catalogueForLocale(localeName);
    // A catalogue that does not load leaves the translator empty, and English shows.
    if (!catalogue.isEmpty())
        static_cast<void>(translator.load(catalogue));
    // Installed before the window exists, so that its texts are translated from the first display.
    QCoreApplication::installTranslator(&translator);

    MainWindow window;
    window.show();
    if (whenShown)
        whenShown(window);
    const int result = app.exec();

    if (window.workerThreadRunning()) {
        // An upload that had begun when the window closed cannot be stopped. Tearing the application
        // down would pull objects from under its thread, so the process ends here, without teardown.
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
