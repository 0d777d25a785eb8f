#include "mainwindow.h"

#include "failuretext.h"
#include "failurewords.h"
#include "firmwarefile.h"
#include "hmxfirmwareupgradeworker.h"
#include "mainwindowform.h"
#include "phaselabel.h"
#include "portrule.h"
#include "recordkeeper.h"
#include "runlog.h"
#include "uploadsession.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QUrl>

#include <utility>
#ifdef VPOD_HAVE_WEBKIT
#include <QWebView>
#endif

namespace {

const char LastFolderKey[] = "lastFolder";
const char LastFileKey[] = "lastFile";
// The name the open dialog's filter asks for; a dropped file without it is taken only when the user says so.
const char FirmwareSuffix[] = ".firmware";
// Where each upload is recorded: a file, a PostgreSQL database's address, or both (see RecordKeeper); no
// record when empty or absent.
const char RecordFileKey[] = "recordFile";

QString lastFolder()
{
    const QString folder = QSettings().value(QLatin1String(LastFolderKey)).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void rememberFile(const QString &path)
{
    QSettings().setValue(QLatin1String(LastFolderKey), QFileInfo(path).absolutePath());
    QSettings().setValue(QLatin1String(LastFileKey), QFileInfo(path).absoluteFilePath());
}

// The last file chosen, when it is still there: the next drone usually gets the same firmware.
QString lastFile()
{
    const QString file = QSettings().value(QLatin1String(LastFileKey)).toString();
    return !file.isEmpty() && QFileInfo(file).isFile() ? file : QString();
}

// How long a wait goes on before the ports seen and not taken are named: a drone being plugged in
// shows up within it.
constexpr qint64 NotTakenAfterMs = 3000;

// After a success: the same firmware again, for the next drone.
constexpr int NextDroneKey = Qt::CTRL + Qt::Key_N;

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_form(new MainWindowForm)
{
    m_form->setupForm(this);
    m_busy = false;
    m_form->webView->hide();
    connect(m_form->flashButton, SIGNAL(clicked()), this, SLOT(download()));
    connect(m_form->cancelButton, SIGNAL(clicked()), this, SLOT(onCancelButtonClicked()));
    m_form->statusBar->showMessage(tr("Please click on the open button to choose the firmware file"), 0);
    m_form->filePath_lineEdit->setEnabled(false);

    m_phase = new PhaseLabel(this);
    setUpFailureDetails();
    setUpKeyboard();
    setAcceptDrops(true);
    m_phaseTick.setInterval(1000);
    connect(&m_phaseTick, &QTimer::timeout, this, &MainWindow::refreshPhase);
    m_form->filePath_lineEdit->setText(lastFile());
}

MainWindow::~MainWindow()
{
    // The session goes before the view it reports to.
    delete m_session;
}

void MainWindow::setUpKeyboard()
{
    // The focus moves as the eye reads the window: the file first, then the two buttons below it.
    QWidget::setTabOrder(m_form->openFile_pushButton, m_form->flashButton);
    QWidget::setTabOrder(m_form->flashButton, m_form->cancelButton);
    QWidget::setTabOrder(m_form->cancelButton, m_failureLink);
    m_form->openFile_pushButton->setFocus();

    // Enter presses the button that has the focus, as Space does. Accelerators are shortcuts rather
    // than ampersands, so that the button texts stay as they are.
    const struct
    {
        QPushButton *button;
        QKeySequence key;
        QString tip;
    } keys[] = {
        {m_form->openFile_pushButton, QKeySequence(Qt::ALT + Qt::Key_O), tr("Choose the firmware file")},
        {m_form->flashButton, QKeySequence(Qt::ALT + Qt::Key_A),
         tr("Write the chosen firmware into the flight controller")},
        {m_form->cancelButton, QKeySequence(Qt::ALT + Qt::Key_C),
         tr("Stop waiting for the flight controller")},
    };
    for (const auto &key : keys) {
        key.button->setAutoDefault(true);
        key.button->setToolTip(
            QStringLiteral("%1 (%2)").arg(key.tip, key.key.toString(QKeySequence::NativeText)));
        auto *shortcut = new QShortcut(key.key, this);
        // A disabled button ignores click(), so a shortcut never gets past the button's state.
        connect(shortcut, &QShortcut::activated, key.button, &QPushButton::click);
    }
    auto *openShortcut = new QShortcut(QKeySequence::Open, this);
    connect(openShortcut, &QShortcut::activated, m_form->openFile_pushButton, &QPushButton::click);
    auto *nextShortcut = new QShortcut(QKeySequence(NextDroneKey), this);
    connect(nextShortcut, &QShortcut::activated, this, &MainWindow::startNextDrone);
}

void MainWindow::setUpFailureDetails()
{
    m_failureLink = new QLabel(this);
    m_failureLink->setObjectName(QStringLiteral("failureDetails_link"));
    m_failureLink->setText(
        QStringLiteral("<a href=\"details\">%1</a>").arg(tr("Details...").toHtmlEscaped()));
    m_failureLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_failureLink->setFocusPolicy(Qt::StrongFocus);
    m_failureLink->hide();
    connect(m_failureLink, &QLabel::linkActivated, this, [this] { showFailureDetails(); });
    m_form->statusBar->addPermanentWidget(m_failureLink);
    connect(m_form->statusBar, &QStatusBar::messageChanged, this, [this] { updateFailureLink(); });
}

bool MainWindow::workerThreadRunning() const
{
    return m_session && !m_session->ended();
}

QString MainWindow::closeQuestion()
{
    return tr("An upload is running. If you close now the flight controller stays in its bootloader and "
              "needs a new upload. Close anyway?");
}

void MainWindow::onLoadStart()
{
    m_busy = true;
    m_form->flashButton->setEnabled(false);
    m_form->cancelButton->setEnabled(true);
    // The path box shows the file being written for as long as a run goes on.
    m_form->openFile_pushButton->setEnabled(false);
    m_phase->clearPhase();
    recordFailure(QString(), {});
}

void MainWindow::onLoadFinished(bool success)
{
    m_busy = false;
    m_writing = false;
    m_phaseTick.stop();
    if (m_cableBox)
        m_cableBox->done(QMessageBox::Ok);
    m_form->flashButton->setEnabled(true);
    m_form->cancelButton->setEnabled(false);
    m_form->openFile_pushButton->setEnabled(true);
    std::optional<UploadOutcome> outcome = std::exchange(m_outcome, std::nullopt);
    if (!outcome && m_abortAsked) {
        outcome.emplace();
        outcome->kind = UploadOutcome::Kind::Aborted;
    }
    const QString recordError = std::exchange(m_recordError, {});
    m_recordPending = false;
    m_recordedImage.clear();
    m_recordedSha256.clear();
    if (success) {
        m_phase->showLine(tr("%1 Next drone: %2")
                              .arg(PhaseLabel::outcomeText(true),
                                   QKeySequence(NextDroneKey).toString(QKeySequence::NativeText)));
        recordFailure(QString(), {});
        endLoggedRun(
            recordError.isEmpty()
                ? QStringLiteral("outcome: success")
                : QStringLiteral("outcome: success; its record was not written: %1").arg(recordError));
        if (recordError.isEmpty()) {
            m_form->statusBar->showMessage(tr("FW Update success"), 0);
        } else {
            // The upload's outcome stands; what went wrong with its record is told beside it.
            m_form->statusBar->showMessage(tr("FW Update success, but its record was not written"), 0);
            m_form->statusBar->setToolTip(recordError);
        }
        m_abortAsked = false;
        return;
    }
    if (outcome) {
        tellFailure(*outcome);
        endLoggedRun(QStringLiteral("outcome: %1: %2")
                         .arg(outcome->kind == UploadOutcome::Kind::Aborted ? QStringLiteral("cancelled")
                                                                            : QStringLiteral("failed"),
                              QString::fromStdString(englishSummary(failureWords(*outcome)))));
    } else if (!m_recordRefusal.isEmpty()) {
        recordFailure(
            m_recordRefusal,
            {tr("Make the record's folder and file writable, or change the setting %1 in %2.")
                 .arg(QLatin1String(RecordFileKey), QDir::toNativeSeparators(QSettings().fileName()))});
        endLoggedRun(QStringLiteral("outcome: failed: %1").arg(std::exchange(m_recordRefusal, {})));
    } else {
        const char *noReason = QT_TR_NOOP(
            "The update stopped before the flight controller was written; no reason was reported.");
        recordFailure(tr(noReason), {});
        endLoggedRun(QStringLiteral("outcome: failed: %1")
                         .arg(m_sessionError.isEmpty() ? QLatin1String(noReason) : m_sessionError));
    }
    // The line under the buttons ends the run with its reason in one line, the full words are in the
    // details; the user's own Cancel is no failure there.
    if (outcome && outcome->kind == UploadOutcome::Kind::Aborted)
        m_phase->showLine(tr("Cancelled: nothing was written."));
    else
        m_phase->showLine(m_failureReason.isEmpty() ? PhaseLabel::outcomeText(false) : m_failureReason);
    if (!recordError.isEmpty())
        m_failureAdvice << recordError;
    m_failureLog = RunLog::installed() ? RunLog::installed()->currentFile() : QString();
    m_form->statusBar->showMessage(tr("FW Update fail,Try again."), 0);
    m_form->upgradeProgressBar->setValue(0);
    m_abortAsked = false;
}

QString MainWindow::keepRecord(const PortResult &result, const QString &message)
{
    if (!m_record || !std::exchange(m_recordPending, false))
        return QString();
    UploadRecord record = recordOf(result, m_fileName, m_recordedImage.size(), m_recordedSha256);
    if (!message.isEmpty())
        record.message = message;
    QString error;
    if (m_record->append(record, &error))
        return QString();
    qWarning().noquote() << error;
    return error;
}

void MainWindow::tellFailure(const UploadOutcome &outcome)
{
    const FailureWords words = failureWords(outcome, thisPlatform(), WordsReader::Window);
    QStringList advice;
    if (!words.nextStep.empty())
        advice << renderWords(words.nextStep);
    // For support: where the device stopped, and what came instead of the acknowledgement.
    if (outcome.kind == UploadOutcome::Kind::DeviceFailed) {
        QStringList facts{tr("Where it stopped: %1.").arg(renderWords(words.step))};
        for (const WordsText &detail : words.details)
            facts << renderWords(detail);
        advice << joinSentences(facts);
    }
    recordFailure(renderWords(words.reason), advice);
}

void MainWindow::endLoggedRun(const QString &outcome)
{
    if (RunLog *log = RunLog::installed())
        log->endRun(outcome);
}

void MainWindow::recordFailure(const QString &reason, const QStringList &advice)
{
    m_failureLog.clear();
    m_failureReason = reason;
    m_failureAdvice = advice;
    QStringList tip;
    if (!reason.isEmpty())
        tip << reason << advice;
    m_form->statusBar->setToolTip(tip.join(QLatin1Char('\n')));
    updateFailureLink();
}

void MainWindow::updateFailureLink()
{
    // Offered beside the failure's outcome only: another text needs the room more.
    const QString shown = m_form->statusBar->currentMessage();
    m_failureLink->setVisible(
        !m_failureReason.isEmpty() &&
        (shown == tr("FW Update fail,Try again.") || shown == tr("The firmware file cannot be used")));
}

void MainWindow::showFailureDetails()
{
    if (m_failureReason.isEmpty())
        return;
    QStringList more = m_failureAdvice;
    if (!m_failureLog.isEmpty())
        more << tr("The diagnostic lines of this run are in %1").arg(QDir::toNativeSeparators(m_failureLog));
    QMessageBox box(QMessageBox::Warning, tr("Why the update failed"), m_failureReason, QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("failureDetails_box"));
    box.setInformativeText(more.join(QStringLiteral("\n\n")));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Support asks for the log: its path to paste, or a copy to send.
    QPushButton *copyPath = nullptr;
    QPushButton *saveCopy = nullptr;
    if (!m_failureLog.isEmpty()) {
        copyPath = box.addButton(tr("Copy the log's path"), QMessageBox::ActionRole);
        saveCopy = box.addButton(tr("Save a copy of the log..."), QMessageBox::ActionRole);
    }
    box.exec();
    if (!copyPath || !box.clickedButton())
        return;
    if (box.clickedButton() == copyPath) {
        QGuiApplication::clipboard()->setText(QDir::toNativeSeparators(m_failureLog));
    } else if (box.clickedButton() == saveCopy) {
        if (RunLog *log = RunLog::installed())
            log->flush();
        const QString target =
            QFileDialog::getSaveFileName(this, tr("Save a copy of the log"),
                                         QDir(lastFolder()).filePath(QFileInfo(m_failureLog).fileName()));
        if (target.isEmpty())
            return;
        QFile::remove(target);
        if (!QFile::copy(m_failureLog, target))
            QMessageBox::warning(
                this, windowTitle(),
                tr("The log could not be copied to %1.").arg(QDir::toNativeSeparators(target)));
    }
}

void MainWindow::onDownloadFinished()
{
    if (m_busy) {
        requestAbort();
        return;
    }
    m_form->upgradeProgressBar->setValue(0);
    m_phase->clearPhase();
    qDebug() << "Handling filename:" << m_fileName;
    if (m_fileName.isEmpty()) {
        m_form->statusBar->showMessage(tr("Please click on the open button to choose the firmware file"), 0);
        m_phase->showLine(tr("No firmware file is chosen yet."));
        return;
    }

    QByteArray image;
    if (!readChosenFile(&image) || !startSession(image))
        return;
    // A drone plugged in already has been taken at once: there is nothing to ask for.
    if (!m_busy || m_writing)
        return;

    // Owned by the window: it opens over it, with its icon and its title. It closes by itself once the
    // port is taken, so that it never hides the upload.
    QMessageBox box(this);
    box.setWindowTitle(windowTitle());
    box.setText(tr("Link the USB port on drone with that of the PC by your USB cable"));
    m_cableBox = &box;
    box.exec();
    m_cableBox = nullptr;
    // The box hands the focus back to Cancel, where a second Enter would end the wait.
    if (m_busy)
        parkFocus();
}

void MainWindow::parkFocus()
{
    // The bar takes no focus from Tab or a click, so the order of the controls stays as it is.
    m_form->upgradeProgressBar->setFocus(Qt::OtherFocusReason);
}

bool MainWindow::readChosenFile(QByteArray *image)
{
    UploadOutcome refused;
    refused.kind = UploadOutcome::Kind::FileUnusable;
    refused.firmware = QDir::toNativeSeparators(m_fileName).toStdString();
    refused.file = readFirmware(m_fileName, image);
    if (refused.file.isNone())
        return true;
    // Nothing has started: no run, no log of its own, no record. The window says why at once.
    qDebug().noquote() << "firmware file refused:"
                       << QString::fromStdString(englishSummary(failureWords(refused)));
    tellFailure(refused);
    m_form->statusBar->showMessage(tr("The firmware file cannot be used"), 0);
    return false;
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
    // Cutting an upload off leaves the flight controller in its bootloader: the user decides.
    if (m_busy && m_writing &&
        QMessageBox::question(this, windowTitle(), closeQuestion(), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    if (m_busy) {
        endLoggedRun(m_writing ? QStringLiteral("outcome: abandoned: the window was closed during the upload")
                               : QStringLiteral("outcome: abandoned: the window was closed while waiting for "
                                                "the flight controller"));
        // The wait stops; an upload does not stop, it is given up (and recorded so) and cut off when the
        // process ends.
        m_closing = true;
        if (m_session && m_writing)
            m_session->abandon();
        else if (m_session)
            m_session->interrupt();
        m_phaseTick.stop();
    }
    QMainWindow::closeEvent(event);
}

QString MainWindow::droppedFile(const QDropEvent &event)
{
    const QMimeData *data = event.mimeData();
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return QString();
    const QString path = data->urls().constFirst().toLocalFile();
    return !path.isEmpty() && !QFileInfo(path).isDir() ? path : QString();
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // Like the open button, which is off while a run goes on.
    if (m_form->openFile_pushButton->isEnabled() && !droppedFile(*event).isEmpty())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QString path = droppedFile(*event);
    if (!m_form->openFile_pushButton->isEnabled() || path.isEmpty())
        return;
    event->acceptProposedAction();
    qDebug() << "dropped" << path;
    if (path.endsWith(QLatin1String(FirmwareSuffix), Qt::CaseInsensitive)) {
        takeChosenFile(path);
        return;
    }
    // The question is asked once the drop is over: the program the file came from waits until the drop
    // returns.
    QMetaObject::invokeMethod(
        this, [this, path] { offerFile(path); }, Qt::QueuedConnection);
}

bool MainWindow::acceptsFileName(const QString &path)
{
    if (path.endsWith(QLatin1String(FirmwareSuffix), Qt::CaseInsensitive))
        return true;
    // Any file would be erased-and-written into the flight controller; the open dialog offers only
    // firmware files, so another name is taken only when the user says so.
    const QString question = tr("%1 does not end in .firmware, so it may not be firmware for the flight "
                                "controller. Use it anyway?")
                                 .arg(QFileInfo(path).fileName());
    return QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::offerFile(const QString &path)
{
    if (path.isEmpty() || !acceptsFileName(path))
        return;
    // A run may have begun while the question was open; the box then keeps the file being written.
    if (m_form->openFile_pushButton->isEnabled())
        takeChosenFile(path);
}

void MainWindow::takeChosenFile(const QString &path)
{
    m_form->filePath_lineEdit->setText(path);
    rememberFile(path);
}

void MainWindow::onFileSelectRequested()
{
    if (m_busy)
        requestAbort();
    const QString path = QFileDialog::getOpenFileName(this, tr("Open Firmware File"), m_fileName,
                                                      QStringLiteral("Firmware Files (*.firmware)"));
    if (!path.isEmpty() && acceptsFileName(path)) {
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
    QByteArray image;
    if (readChosenFile(&image))
        startSession(image);
}

void MainWindow::on_openFile_pushButton_clicked()
{
    qDebug() << "openfile";
    const QString path =
        QFileDialog::getOpenFileName(this, tr("open file"), lastFolder(), tr("Firmware Files (*.firmware)"));
    qDebug() << path;
    offerFile(path);
}

void MainWindow::startNextDrone()
{
    if (m_busy || m_lastWritten.isEmpty() || m_fileName.isEmpty())
        return;
    m_form->upgradeProgressBar->setValue(0);
    QByteArray image;
    if (readChosenFile(&image))
        startSession(image, m_lastWritten);
}

bool MainWindow::startSession(const QByteArray &image, QString heldPort)
{
    onLoadStart();
    m_writing = false;
    m_abortAsked = false;
    m_closing = false;
    m_outcome.reset();
    m_sessionError.clear();
    m_recordError.clear();
    m_notTaken.clear();
    m_heldPort = std::move(heldPort);
    m_heldByAnotherWindow = false;
    m_lastWritten.clear();
    m_lastPhase = UploadPhase();
    m_sinceWriting.invalidate();
    // From here the status bar asks for the drone: an earlier run's outcome would invite unplugging.
    m_form->statusBar->showMessage(tr("Please disconnect all power of the drone, connect the USB"), 0);
    if (RunLog *log = RunLog::installed())
        log->beginRun(QStringLiteral("run of %1").arg(m_fileName));
    QString recordError;
    if (!openRecord(image, &recordError)) {
        // Refused before anything is sent, and shown as the outcome of a run that failed at once.
        qDebug().noquote() << recordError;
        m_recordRefusal = recordError;
        onLoadFinished(false);
        return false;
    }
    m_runImage = image;
    m_sinceStart.start();
    m_phaseTick.start();
    watchPorts();
    return true;
}

void MainWindow::watchPorts()
{
    // The last session has ended (or has only its worker's thread to wind up): it goes.
    if (m_session)
        m_session->deleteLater();
    m_session = new UploadSession(this, HmxFirmwareUpgradeWorker::defaultPortSource(), this);
    SessionPlan plan;
    plan.file = m_fileName;
    // The very bytes that were checked are the ones sent.
    plan.image = m_runImage;
    if (!m_heldPort.isEmpty())
        plan.heldPorts = QStringList{m_heldPort};
    refreshPhase();
    m_session->start(plan);
}

bool MainWindow::heldByAnotherWindow(const UploadOutcome &outcome)
{
    // The system names the programs that hold a port on Linux only; elsewhere a busy port is told as such.
    if (outcome.kind != UploadOutcome::Kind::PortUnusable ||
        outcome.portProblem.kind != PortOpenProblem::Kind::Busy)
        return false;
    const QString us = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString holders = QString::fromStdString(outcome.portProblem.holders);
    return !us.isEmpty() && holders.startsWith(us + QStringLiteral(" (pid "));
}

bool MainWindow::openRecord(const QByteArray &image, QString *error)
{
    m_recordPending = false;
    m_recordedImage.clear();
    m_recordedSha256.clear();
    // A file, a database's address, or both (a list in the settings file: "drones.csv, postgresql://...").
    QStringList destinations = QSettings().value(QLatin1String(RecordFileKey)).toStringList();
    destinations.removeAll(QString());
    // Kept from run to run while the setting and the firmware stay: lines that wait for the database go
    // on being sent. Another firmware file opens the record again, so that it is checked against it.
    if (!m_record || destinations != m_recordDestinations || m_fileName != m_recordFirmware) {
        m_record.reset();
        m_recordDestinations.clear();
        m_recordFirmware.clear();
        if (destinations.isEmpty())
            return true;
        auto keeper = std::make_unique<RecordKeeper>();
        keeper->keepApartFromFirmware(m_fileName);
        if (!keeper->open(destinations, error))
            return false;
        connect(keeper.get(), &RecordKeeper::notice, this,
                [](const QString &text) { qWarning().noquote() << text; });
        m_record = std::move(keeper);
        m_recordDestinations = destinations;
        m_recordFirmware = m_fileName;
    }
    // The record describes the very bytes that are sent.
    m_recordedImage = image;
    m_recordedSha256 = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    m_recordPending = true;
    return true;
}

void MainWindow::requestAbort()
{
    m_abortAsked = true;
    m_form->cancelButton->setEnabled(false);
    // While waiting the session ends at once, and with it the run; an upload under way does not stop.
    if (m_session)
        m_session->interrupt();
}

void MainWindow::setFirmware(const QString &, const QByteArray &)
{
    // The window read and checked the file itself, and hashed it for the record when one is kept.
}

void MainWindow::info(const QString &text)
{
    qDebug().noquote() << text;
}

void MainWindow::error(const QString &text)
{
    qDebug().noquote() << text;
    m_sessionError = text;
}

void MainWindow::uploadStarted(const QString &port)
{
    if (!m_busy || m_closing)
        return;
    qDebug().noquote() << "writing through" << port;
    m_writing = true;
    // From here the upload runs to its end: the abort would only stop the wait, so Cancel goes off, and
    // the box that asks for the cable has had its answer.
    const bool hadFocus = m_form->cancelButton->hasFocus();
    m_form->cancelButton->setEnabled(false);
    if (hadFocus)
        parkFocus();
    if (m_cableBox)
        m_cableBox->done(QMessageBox::Ok);
    refreshPhase();
}

void MainWindow::progress(const QString &, int percent)
{
    if (m_busy && !m_closing)
        m_form->upgradeProgressBar->setValue(percent);
}

void MainWindow::phase(const QString &, const UploadPhase &phase)
{
    // The worker says it waits before it takes the port it was given: the session has waited already.
    if (!m_busy || m_closing || phase.step == UploadPhase::Step::WaitingForDevice)
        return;
    if (phase.step == UploadPhase::Step::Writing && !m_sinceWriting.isValid())
        m_sinceWriting.start();
    m_lastPhase = phase;
    refreshPhase();
}

void MainWindow::portsNotTaken(const QList<PortInfo> &ports)
{
    m_notTaken = ports;
    refreshPhase();
}

QString MainWindow::notTakenText() const
{
    QStringList items;
    for (const PortInfo &port : m_notTaken) {
        items << (qualification(port) == portrule::Qualification::Debugger
                      ? tr("%1 (a debugger's port)").arg(port.portName)
                      : tr("%1 (not a flight controller's port)").arg(port.portName));
    }
    return items.join(QStringLiteral("; "));
}

void MainWindow::refreshPhase()
{
    if (!m_busy || m_closing)
        return;
    if (!m_writing) {
        const qint64 waited = m_sinceStart.elapsed();
        QString text =
            m_heldPort.isEmpty() ? PhaseLabel::text(UploadPhase())
            : m_heldByAnotherWindow
                ? tr("Waiting for the next drone (%1 is being written by another window)...").arg(m_heldPort)
                : tr("Waiting for the next drone (unplug the one just written)...");
        if (waited >= 1000)
            text = tr("%1 %2 s").arg(text).arg(waited / 1000);
        if (waited >= NotTakenAfterMs && !m_notTaken.isEmpty())
            text = tr("%1; seen, not taken: %2").arg(text, notTakenText());
        m_phase->showLine(text);
        return;
    }
    QString text = PhaseLabel::text(m_lastPhase);
    const int written = m_lastPhase.blocksWritten;
    if (m_lastPhase.step == UploadPhase::Step::Writing && written > 0 && m_sinceWriting.isValid()) {
        const qint64 left = m_sinceWriting.elapsed() * (m_lastPhase.blocks - written) / written;
        text = tr("%1 about %2 s left").arg(text).arg((left + 999) / 1000);
    }
    m_phase->showLine(text);
}

bool MainWindow::uploadEnded(const PortResult &result)
{
    if (m_closing)
        return true;
    // Another window of ours writes that drone: this one waits for the next, as if it had not been there.
    if (heldByAnotherWindow(result.ended)) {
        qDebug().noquote() << result.port << "is held by"
                           << QString::fromStdString(result.ended.portProblem.holders)
                           << "; waiting for the next drone";
        m_writing = false;
        m_heldPort = result.port;
        m_heldByAnotherWindow = true;
        m_form->upgradeProgressBar->setValue(0);
        m_form->cancelButton->setEnabled(true);
        // After the session that reports this has wound down.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_busy && !m_closing)
                    watchPorts();
            },
            Qt::QueuedConnection);
        return true;
    }
    m_outcome = result.ended;
    m_recordError = keepRecord(result);
    if (result.outcome == PortResult::Outcome::Succeeded)
        m_lastWritten = result.port;
    onLoadFinished(result.outcome == PortResult::Outcome::Succeeded);
    return true;
}

void MainWindow::uploadsAbandoned(const QList<PortResult> &results)
{
    for (const PortResult &result : results)
        keepRecord(result, QStringLiteral("the window was closed during the upload"));
}

void MainWindow::close(const QList<PortResult> &results)
{
    // A run whose upload ended has been told with its outcome; one that ended without an upload was
    // cancelled while it waited, or refused by the session.
    if (!m_busy || m_closing || !results.isEmpty())
        return;
    onLoadFinished(false);
}
