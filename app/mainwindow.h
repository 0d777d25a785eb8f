#pragma once

#include "sessionview.h"
#include "uploadoutcome.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class PhaseLabel;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QMessageBox;
class RecordKeeper;
class UploadSession;
struct MainWindowForm;

// The tool's only window: the user picks a firmware file, starts an upload and follows it. Each run is
// an UploadSession of its own (the one vpod-upload runs), which watches the ports, takes the flight
// controller's and reports here: the window is the session's second view, beside the console's.
class MainWindow : public QMainWindow, private SessionView
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The widget's close(), not the session view's.
    using QMainWindow::close;

    // A run goes on: its session waits or writes. After the window has closed: an upload that had
    // already begun cannot be stopped, so its thread may still be running, and the process has to be
    // ended without waiting for it.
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
    // The session's reports.
    void setFirmware(const QString &file, const QByteArray &image) override;
    void info(const QString &text) override;
    void error(const QString &text) override;
    void uploadStarted(const QString &port) override;
    void progress(const QString &port, int percent) override;
    void phase(const QString &port, const UploadPhase &phase) override;
    void portsNotTaken(const QList<PortInfo> &ports) override;
    bool uploadEnded(const PortResult &result) override;
    void uploadsAbandoned(const QList<PortResult> &results) override;
    void close(const QList<PortResult> &results) override;

    // Reads the chosen file whole, once, for the run about to start; a file that cannot be used is
    // refused here, with its reason, before anything starts.
    bool readChosenFile(QByteArray *image);
    // false when the run was refused before it began (its record cannot be written). A held port (the
    // drone just written) is not taken until it has been unplugged.
    bool startSession(const QByteArray &image, QString heldPort = QString());
    // After a success: the same firmware for the next drone, one key away.
    void startNextDrone();
    // A new session for the run that goes on, past the held port if any.
    void watchPorts();
    // The port could not be opened because another window of ours is writing through it.
    static bool heldByAnotherWindow(const UploadOutcome &outcome);
    // Opens the record that the settings ask for, if any, for the run about to start.
    bool openRecord(const QByteArray &image, QString *error);
    // Appends the record of an upload that has ended, when the settings ask for one; empty, or why it
    // could not be written.
    QString keepRecord(const PortResult &result, const QString &message = QString());
    // The run log's last line for the run that has just ended.
    void endLoggedRun(const QString &outcome);
    void requestAbort();
    void setUpKeyboard();
    void setUpFailureDetails();
    void recordFailure(const QString &reason, const QStringList &advice);
    // The reason, and as advice the next step and then where it stopped with the facts for support, in
    // the user's language.
    void tellFailure(const UploadOutcome &outcome);
    void updateFailureLink();
    // Every way of choosing a file ends here: a name that is not a firmware file's is taken only when
    // the user says so; an empty one (a dialog cancelled) changes nothing.
    void offerFile(const QString &path);
    bool acceptsFileName(const QString &path);
    void takeChosenFile(const QString &path);
    static QString droppedFile(const QDropEvent &event);
    // Where the focus waits while a run goes on: on a control that Enter and Space leave alone.
    void parkFocus();
    // The line under the buttons while a run goes on: the phase, with the time waited and the ports
    // not taken while waiting, the time left while writing.
    void refreshPhase();
    QString notTakenText() const;

    std::unique_ptr<MainWindowForm> m_form;
    bool m_busy = false;
    QPointer<UploadSession> m_session;
    QString m_fileName;
    // From the moment the session has taken the port until the outcome: the device is being written.
    bool m_writing = false;
    bool m_abortAsked = false;
    // The window is closing: the session's last reports change nothing on screen.
    bool m_closing = false;
    // The outcome of the run's upload, once it has come.
    std::optional<UploadOutcome> m_outcome;
    // The session's last error, for a run that it refused before any port was taken.
    QString m_sessionError;
    // The box that asks for the USB cable, while it is open: it closes once the port is taken.
    QPointer<QMessageBox> m_cableBox;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceWriting;
    UploadPhase m_lastPhase;
    QList<PortInfo> m_notTaken;
    // The port of the last upload that succeeded, until another run begins: the next drone comes after it.
    QString m_lastWritten;
    QString m_heldPort;
    // Held because another window of ours writes through it (else: the drone just written).
    bool m_heldByAnotherWindow = false;
    // The firmware of the run, as checked.
    QByteArray m_runImage;
    QTimer m_phaseTick;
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
    QByteArray m_recordedSha256;
    // Why the record could not be opened, for the outcome of the run it refused.
    QString m_recordRefusal;
    // Why the record of the run's upload could not be written, told with its outcome.
    QString m_recordError;
};
