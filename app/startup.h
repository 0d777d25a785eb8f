#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;

// The catalogue for a locale name such as "zh_CN"; empty where the English texts are to show.
QString catalogueForLocale(const QString &localeName);

// Where Qt's own catalogues (qtbase_zh_CN.qm) are looked for, in this order.
QStringList qtCatalogueFolders();

// The whole life of the program: application object, language, main window, event loop. Returns the
// event loop's result. whenShown runs once the window is shown and before the loop starts; the
// program passes none, tools that drive the real window (tests, screenshots) pass their script.
int runUploader(int &argc, char **argv, const std::function<void(MainWindow &)> &whenShown = {});
