#pragma once

#include "uploadoutcome.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class HmxFirmwareUpgradeWorker;
class PhaseLabel;
class PortSource;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QThread;
class RecordKeeper;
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

    // Why the last run failed and what the user can do, as the details of the failure show them;
    // empty unless the status bar shows a failure's outcome.
    QString failureReason() const { return m_failureReason; }
    QStringList failureAdvice() const { return m_failureAdvice; }
    // Opens the details of the last failure, as its link in the status bar does.
    void showFailureDetails();

    // The question asked before a close would cut off an upload.
    static QString closeQuestion();

public slots:
    void onLoadStart();
    void onLoadFinished(bool success);
    void onDownloadFinished();
    void download();
    void onDownloadProgress(qint64 curr, qint64 total);

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void onFileSelectRequested();
    void onCancelButtonClicked();
    void onUploadButtonClicked();
    void on_openFile_pushButton_clicked();

private:
    // A scan pass of the worker sleeps 200 ms and then lists the ports; a closing window waits about
    // that long for it, and otherwise the process ends without it (nothing is being written then).
    static constexpr unsigned long ThreadEndWaitMs = 250;

    // Reads the chosen file whole, once, for the run about to start; a file that cannot be used is
    // refused here, with its reason, before anything starts.
    bool readChosenFile(QByteArray *image);
    // false when the run was refused before it began (its record cannot be written).
    bool startWorker(int boardId, const QByteArray &image);
    // Opens the record that the settings ask for, if any, for the run about to start.
    bool openRecord(const QByteArray &image, QString *error);
    // The run log's last line for the run that has just ended.
    void endLoggedRun(const QString &outcome);
    void discardEndedRun();
    void abortWorker();
    void requestAbort();
    void setUpKeyboard();
    void setUpFailureDetails();
    void recordFailure(const QString &reason, const QStringList &advice);
    // The reason, and as advice the next step and then where it stopped with the facts for support, in
    // the user's language.
    void tellFailure(const UploadOutcome &outcome);
    // Appends the record of a run that has ended, when the settings ask for one; empty, or why it could
    // not be written.
    QString appendRecord(const UploadOutcome &outcome);
    void updateFailureLink();
    void takeChosenFile(const QString &path);
    void takeDroppedFile(const QString &path);
    static QString droppedFile(const QDropEvent &event);
    // Where the focus waits while a run goes on: on a control that Enter and Space leave alone.
    void parkFocus();

    std::unique_ptr<MainWindowForm> m_form;
    bool m_busy = false;
    QPointer<HmxFirmwareUpgradeWorker> m_worker;
    QString m_fileName;
    // The thread object is deleted in this thread, so that this reference cannot go stale under us.
    QPointer<QThread> m_workerThread;
    // From the moment the worker has found the port until its outcome: the device is being written.
    bool m_writing = false;
    bool m_abortAsked = false;
    // The worker's outcome, which comes just before its loadFinished().
    std::optional<UploadOutcome> m_outcome;
    // The port being written (from the moment the worker took it), for the record of a run cut off.
    TakenPort m_portTaken;
    // Where the running worker looks for ports.
    std::shared_ptr<PortSource> m_portSource;
    QElapsedTimer m_sincePortTaken;
    QString m_failureReason;
    QStringList m_failureAdvice;
    // The run log of the failed run, which its details name; empty when no run began.
    QString m_failureLog;
    QLabel *m_failureLink = nullptr;
    PhaseLabel *m_phase = nullptr;
    // Where runs are recorded, when the settings name a place; kept while the setting stays the same.
    std::unique_ptr<RecordKeeper> m_record;
    QStringList m_recordDestinations;
    QString m_recordFirmware; // the firmware file the open record is kept apart from
    // The current run is yet to be recorded.
    bool m_recordPending = false;
    QByteArray m_recordedImage;
    // Why the record could not be opened, for the outcome of the run it refused.
    QString m_recordRefusal;
};
