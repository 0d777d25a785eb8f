/*
 * Builds the main window's widgets in code and fills in their texts. setupForm creates them under
 * one central widget, stores each pointer in the record, hands the central widget and status bar
 * to the window, then calls retranslateForm and connects slots by name. The widgets are freed
 * through their Qt parents, so the pointers are valid only as long as the window keeps them.
 */
#include "mainwindowform.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>
#ifdef VPOD_HAVE_WEBKIT
#include <QUrl>
#include <QWebView>
#endif

namespace {

// Widgets sit at fixed places, without a layout.
template <typename Widget> Widget *placed(QWidget *parent, const char *objectName, const QRect &geometry)
{
    auto *widget = new Widget(parent);
    widget->setObjectName(QLatin1String(objectName));
    widget->setGeometry(geometry);
    return widget;
}

} // namespace

void MainWindowForm::setupForm(QMainWindow *window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    // The fixed geometries below count on this width: the progress bar ends at 80 + 321 = 401,
    // which leaves 17 pixels of the 418.
    window->resize(418, 226);
    QIcon icon;
    icon.addFile(QStringLiteral(":/images/m9ico.ico"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    flashButton = placed<QPushButton>(centralWidget, "flashButton", QRect(140, 120, 113, 32));
    upgradeProgressBar = placed<QProgressBar>(centralWidget, "upgradeProgressBar", QRect(80, 80, 321, 23));
    // A new progress bar stands below its minimum, at -1, and counts as not started; 0 makes it
    // begin at 0%.
    upgradeProgressBar->setValue(0);
    cancelButton = placed<QPushButton>(centralWidget, "cancelButton", QRect(280, 120, 113, 32));
#ifdef VPOD_HAVE_WEBKIT
    webView = placed<QWebView>(centralWidget, "webView", QRect(300, 10, 16, 16));
    webView->setUrl(QUrl(QCoreApplication::translate("MainWindow", "about:blank")));
#else
    webView = placed<QWidget>(centralWidget, "webView", QRect(300, 10, 16, 16));
#endif
    fileName_label = placed<QLabel>(centralWidget, "fileName_label", QRect(10, 30, 61, 21));
    filePath_lineEdit = placed<QLineEdit>(centralWidget, "filePath_lineEdit", QRect(80, 30, 181, 31));
    openFile_pushButton = placed<QPushButton>(centralWidget, "openFile_pushButton", QRect(280, 30, 111, 31));

    window->setCentralWidget(centralWidget);
    // Each raise() puts its widget on top of its siblings, so webView ends up lowest and
    // openFile_pushButton highest.
    webView->raise();
    flashButton->raise();
    upgradeProgressBar->raise();
    cancelButton->raise();
    fileName_label->raise();
    filePath_lineEdit->raise();
    openFile_pushButton->raise();

    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);

    retranslateForm(window);
    // Must come last: it looks through the window's existing children by object name, pairing for
    // example flashButton's clicked signal with a slot on_flashButton_clicked.
    QMetaObject::connectSlotsByName(window);
}

// Needs the widgets from setupForm, but creates and connects nothing, so it can run again after a
// language change.
void MainWindowForm::retranslateForm(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "V-POD Uploader"));
    flashButton->setText(QCoreApplication::translate("MainWindow", "Auto Update"));
    cancelButton->setText(QCoreApplication::translate("MainWindow", "Cancel"));
    fileName_label->setText(QCoreApplication::translate("MainWindow", "fileName"));
    openFile_pushButton->setText(QCoreApplication::translate("MainWindow", "open"));
}
