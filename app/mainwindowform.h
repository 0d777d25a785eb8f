#pragma once

class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QWidget;
#ifdef VPOD_HAVE_WEBKIT
class QWebView;
#endif

// The main window's widgets, built by hand in the way a designer form would build them. Each field
// bears the object name of its widget, so that the name-based auto-connection finds the slots. The
// record owns nothing: the widgets belong to the window through parent-child ownership.
struct MainWindowForm
{
    QWidget *centralWidget = nullptr;
    QPushButton *flashButton = nullptr;
    QProgressBar *upgradeProgressBar = nullptr;
    QPushButton *cancelButton = nullptr;
#ifdef VPOD_HAVE_WEBKIT
    QWebView *webView = nullptr;
#else
    // Stands in for the web view when Qt WebKit is not there: hidden all the same, same place.
    QWidget *webView = nullptr;
#endif
    QLabel *fileName_label = nullptr;
    QLineEdit *filePath_lineEdit = nullptr;
    QPushButton *openFile_pushButton = nullptr;
    QStatusBar *statusBar = nullptr;

    void setupForm(QMainWindow *window);
    void retranslateForm(QMainWindow *window);
};
