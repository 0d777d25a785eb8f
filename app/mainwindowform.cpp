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

void MainWindowForm::setupForm(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(418, 226);
    QIcon icon;
    icon.addFile(QStringLiteral(":/images/m9ico.ico"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    flashButton = new QPushButton(centralWidget);
    flashButton->setObjectName(QStringLiteral("flashButton"));
    flashButton->setGeometry(QRect(140, 120, 113, 32));

    upgradeProgressBar = new QProgressBar(centralWidget);
    upgradeProgressBar->setObjectName(QStringLiteral("upgradeProgressBar"));
    upgradeProgressBar->setGeometry(QRect(80, 80, 321, 23));
    upgradeProgressBar->setValue(0);

    cancelButton = new QPushButton(centralWidget);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setGeometry(QRect(280, 120, 113, 32));

#ifdef VPOD_HAVE_WEBKIT
    webView = new QWebView(centralWidget);
#else
    webView = new QWidget(centralWidget);
#endif
    webView->setObjectName(QStringLiteral("webView"));
    webView->setGeometry(QRect(300, 10, 16, 16));
#ifdef VPOD_HAVE_WEBKIT
    webView->setUrl(QUrl(QCoreApplication::translate("MainWindow", "about:blank")));
#endif

    fileName_label = new QLabel(centralWidget);
    fileName_label->setObjectName(QStringLiteral("fileName_label"));
    fileName_label->setGeometry(QRect(10, 30, 61, 21));

    filePath_lineEdit = new QLineEdit(centralWidget);
    filePath_lineEdit->setObjectName(QStringLiteral("filePath_lineEdit"));
    filePath_lineEdit->setGeometry(QRect(80, 30, 181, 31));

    openFile_pushButton = new QPushButton(centralWidget);
    openFile_pushButton->setObjectName(QStringLiteral("openFile_pushButton"));
    openFile_pushButton->setGeometry(QRect(280, 30, 111, 31));

    window->setCentralWidget(centralWidget);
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
    QMetaObject::connectSlotsByName(window);
}

void MainWindowForm::retranslateForm(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "V-POD Uploader"));
    flashButton->setText(QCoreApplication::translate("MainWindow", "Auto Update"));
    cancelButton->setText(QCoreApplication::translate("MainWindow", "Cancel"));
    fileName_label->setText(QCoreApplication::translate("MainWindow", "fileName"));
    openFile_pushButton->setText(QCoreApplication::translate("MainWindow", "open"));
}
