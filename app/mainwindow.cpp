#include "mainwindow.h"

#include "hmxfirmwareupgradeworker.h"
#include "mainwindowform.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#ifdef VPOD_HAVE_WEBKIT
#include <QWebView>
#endif

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_form(new MainWindowForm)
{
    m_form->setupForm(this);
    m_busy = false;
    m_form->webView->hide();
    connect(m_form->flashButton, SIGNAL(clicked()), this, SLOT(download()));
    connect(m_form->cancelButton, SIGNAL(clicked()), this, SLOT(onCancelButtonClicked()));
    m_form->statusBar->showMessage(tr("Please click on the open button to choose the firmware file"), 0);
    m_form->filePath_lineEdit->setEnabled(false);
}

MainWindow::~MainWindow() = default;

bool MainWindow::workerThreadRunning() const
{
    return m_workerThread && m_workerThread->isRunning();
}

void MainWindow::onLoadStart()
{
    m_busy = true;
    m_form->flashButton->setEnabled(false);
    m_form->cancelButton->setEnabled(true);
}

void MainWindow::onLoadFinished(bool success)
{
    m_busy = false;
    m_form->flashButton->setEnabled(true);
    m_form->cancelButton->setEnabled(false);
    if (success) {
        m_form->statusBar->showMessage(tr("FW Update success"), 0);
    } else {
        m_form->statusBar->showMessage(tr("FW Update fail,Try again."), 0);
        m_form->upgradeProgressBar->setValue(0);
    }
}

void MainWindow::onDownloadFinished()
{
    if (m_busy) {
        requestAbort();
        return;
    }
    m_form->upgradeProgressBar->setValue(0);
    qDebug() << "Handling filename:" << m_fileName;
    if (m_fileName.isEmpty())
        return;

    startWorker(0);

    QMessageBox box;
    box.setText(tr("Link the USB port on drone with that of the PC by your USB cable"));
    box.exec();
    // The advice fits only a running upload; an outcome that came while the box was open stays.
    if (m_busy)
        m_form->statusBar->showMessage(tr("Please disconnect all power of the drone, connect the USB"), 0);
}

void MainWindow::download()
{
    m_fileName = m_form->filePath_lineEdit->text();
    onDownloadFinished();
}

void MainWindow::onDownloadProgress(qint64 curr, qint64 total)
{
    if (total <= 0)
        return;
    m_form->upgradeProgressBar->setValue(static_cast<int>(curr * 100 / total));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A port scan would go on after the window and the process would be torn down under it: stop it
    // and let its thread end. The thread's own quit() would be queued to this thread, which is blocked
    // here, so it is asked directly. An upload does not stop; it is cut off when the process ends.
    // A worker whose outcome has arrived may already be on its way out: it is only touched while busy.
    if (m_busy)
        abortWorker();
    if (m_workerThread) {
        m_workerThread->quit();
        if (m_workerThread->wait(ThreadEndWaitMs))
            discardEndedRun();
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::onFileSelectRequested()
{
    if (m_busy) {
        abortWorker();
        m_busy = false;
    }
    const QString path = QFileDialog::getOpenFileName(this, tr("Open Firmware File"), m_fileName,
                                                      QStringLiteral("Firmware Files (*.firmware)"));
    if (!path.isEmpty()) {
        m_fileName = path;
        m_form->flashButton->setEnabled(true);
    }
}

void MainWindow::onCancelButtonClicked()
{
    if (m_busy)
        requestAbort();
}

void MainWindow::onUploadButtonClicked()
{
    if (m_busy) {
        requestAbort();
        return;
    }
    if (m_fileName.isEmpty())
        return;
    startWorker(5);
}

void MainWindow::on_openFile_pushButton_clicked()
{
    qDebug() << "openfile";
    const QString path =
        QFileDialog::getOpenFileName(this, tr("open file"), QString(), tr("Firmware Files (*.firmware)"));
    qDebug() << path;
    m_form->filePath_lineEdit->setText(path);
}

void MainWindow::startWorker(int boardId)
{
    onLoadStart();
    WorkerSetup setup;
    // Connected before the thread starts: a run that fails at once (an unusable file) could otherwise
    // report, and even delete itself, before the window listens.
    setup.beforeStart = [this](HmxFirmwareUpgradeWorker *worker) {
        m_worker = worker;
        m_workerThread = worker->thread();
        connect(worker, SIGNAL(upgradeProgressChanged(int)), m_form->upgradeProgressBar, SLOT(setValue(int)));
        connect(worker, SIGNAL(upgradeStatusChanged(QString)), m_form->statusBar, SLOT(showMessage(QString)));
        connect(worker, SIGNAL(loadFinished(bool)), this, SLOT(onLoadFinished(bool)));
    };
    HmxFirmwareUpgradeWorker::startInThread(m_fileName, QStringLiteral(""), boardId, false, setup);
}

void MainWindow::discardEndedRun()
{
    // A run deletes itself through a round trip between this thread's event loop and its own, and its
    // own loop has just been stopped: the worker's finished() can no longer arrive, and after the window
    // has closed this loop may not turn again either. With the thread over, nothing else refers to
    // what is left. The thread goes with the calls it still had queued for this loop.
    delete m_workerThread;
    delete m_worker;
}

void MainWindow::abortWorker()
{
    if (m_worker)
        m_worker->abortUpload();
}

void MainWindow::requestAbort()
{
    abortWorker();
    m_form->cancelButton->setEnabled(false);
}
