#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>

class HmxFirmwareUpgradeWorker;
class QCloseEvent;
class QThread;
struct MainWindowForm;

// The tool's only window: the user picks a firmware file, starts an upload and follows it. The file
// and serial work happen in a worker of its own for each upload; the window only starts it, asks it
// to abort and shows what it reports.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // After the window has closed: an upload that had already begun cannot be stopped, so its thread
    // may still be running, and the process has to be ended without waiting for it.
    bool workerThreadRunning() const;

public slots:
    void onLoadStart();
    void onLoadFinished(bool success);
    void onDownloadFinished();
    void download();
    void onDownloadProgress(qint64 curr, qint64 total);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onFileSelectRequested();
    void onCancelButtonClicked();
    void onUploadButtonClicked();
    void on_openFile_pushButton_clicked();

private:
    // One scan pass of the worker is 200 ms; this leaves room for a loaded machine.
    static constexpr unsigned long ThreadEndWaitMs = 1000;

    void startWorker(int boardId);
    void discardEndedRun();
    void abortWorker();
    void requestAbort();

    std::unique_ptr<MainWindowForm> m_form;
    bool m_busy = false;
    QPointer<HmxFirmwareUpgradeWorker> m_worker;
    QString m_fileName;
    // The thread object is deleted in this thread, so that this reference cannot go stale under us.
    QPointer<QThread> m_workerThread;
};
