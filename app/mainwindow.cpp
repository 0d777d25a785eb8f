#include "mainwindow.h"

#include "failuretext.h"
#include "failurewords.h"
#include "firmwarefile.h"
#include "hmxfirmwareupgradeworker.h"
#include "mainwindowform.h"
#include "phaselabel.h"
#include "recordkeeper.h"
#include "runlog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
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
#include <QThread>
#include <QUrl>

#include <utility>
#ifdef VPOD_HAVE_WEBKIT
#include <QWebView>
#endif

namespace {

const char LastFolderKey[] = "lastFolder";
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

void rememberFolderOf(const QString &path)
{
    QSettings().setValue(QLatin1String(LastFolderKey), QFileInfo(path).absolutePath());
}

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
}

MainWindow::~MainWindow()
{
    // An upload that went on after the window had closed has left its worker behind once its thread
    // ended: the round trip that deletes a run needs this thread's loop. With the thread over it goes
    // now. A thread that still runs is left alone; the process ends without waiting for it.
    if (m_worker && !workerThreadRunning())
        discardEndedRun();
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
    return m_workerThread && m_workerThread->isRunning();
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
    m_form->flashButton->setEnabled(true);
    m_form->cancelButton->setEnabled(false);
    m_form->openFile_pushButton->setEnabled(true);
    m_phase->showOutcome(success);
    std::optional<UploadOutcome> outcome = std::exchange(m_outcome, std::nullopt);
    if (!outcome && m_abortAsked) {
        outcome.emplace();
        outcome->kind = UploadOutcome::Kind::Aborted;
    }
    const QString recordError = outcome ? appendRecord(*outcome) : QString();
    m_recordPending = false;
    m_recordedImage.clear();
    if (success) {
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
    } else {
        if (outcome) {
            tellFailure(*outcome);
            endLoggedRun(QStringLiteral("outcome: failed: %1")
                             .arg(QString::fromStdString(englishSummary(failureWords(*outcome)))));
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
            endLoggedRun(QStringLiteral("outcome: failed: %1").arg(QLatin1String(noReason)));
        }
        if (!recordError.isEmpty())
            m_failureAdvice << recordError;
        m_failureLog = RunLog::installed() ? RunLog::installed()->currentFile() : QString();
        m_form->statusBar->showMessage(tr("FW Update fail,Try again."), 0);
        m_form->upgradeProgressBar->setValue(0);
    }
    m_abortAsked = false;
}

QString MainWindow::appendRecord(const UploadOutcome &outcome)
{
    // A run that never took a port sent nothing and leaves no record.
    if (!std::exchange(m_recordPending, false) || !m_record || !outcome.portTaken)
        return QString();
    UploadRecord record;
    record.setOutcome(outcome);
    record.setImage(m_fileName, m_recordedImage);
    record.finish();
    QString error;
    if (m_record->append(record, &error))
        return QString();
    qWarning().noquote() << error;
    return error;
}

void MainWindow::tellFailure(const UploadOutcome &outcome)
{
    const FailureWords words = failureWords(outcome);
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
    box.exec();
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
    if (m_fileName.isEmpty())
        return;

    QByteArray image;
    if (!readChosenFile(&image) || !startWorker(0, image))
        return;

    // Owned by the window: it opens over it, with its icon and its title.
    QMessageBox box(this);
    box.setWindowTitle(windowTitle());
    box.setText(tr("Link the USB port on drone with that of the PC by your USB cable"));
    box.exec();
    // The advice fits only a running upload; an outcome that came while the box was open stays.
    if (m_busy) {
        m_form->statusBar->showMessage(tr("Please disconnect all power of the drone, connect the USB"), 0);
        // The box hands the focus back to Cancel, where a second Enter would end the wait.
        parkFocus();
    }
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
    if (m_busy && m_writing && m_record && std::exchange(m_recordPending, false)) {
        UploadRecord ended;
        ended.outcome = UploadRecord::Outcome::Abandoned;
        ended.message = QStringLiteral("the window was closed during the upload");
        ended.setPort(m_portTaken);
        ended.seconds = double(m_sincePortTaken.elapsed()) / 1000.0;
        ended.setImage(m_fileName, m_recordedImage);
        ended.finish();
        QString error;
        if (!m_record->append(ended, &error))
            qWarning().noquote() << error;
    }
    if (m_busy)
        endLoggedRun(m_writing ? QStringLiteral("outcome: abandoned: the window was closed during the upload")
                               : QStringLiteral("outcome: abandoned: the window was closed while waiting for "
                                                "the flight controller"));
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
    // Asked once the drop is over: the program the file came from waits until the drop returns.
    QMetaObject::invokeMethod(
        this, [this, path] { takeDroppedFile(path); }, Qt::QueuedConnection);
}

void MainWindow::takeDroppedFile(const QString &path)
{
    // Any file would be erased-and-written into the flight controller; the open dialog offers only
    // firmware files, so another name is taken only when the user says so.
    const QString question = tr("%1 does not end in .firmware, so it may not be firmware for the flight "
                                "controller. Use it anyway?")
                                 .arg(QFileInfo(path).fileName());
    if (QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    // A run may have begun while the question was open; the box then keeps the file being written.
    if (m_form->openFile_pushButton->isEnabled())
        takeChosenFile(path);
}

void MainWindow::takeChosenFile(const QString &path)
{
    m_form->filePath_lineEdit->setText(path);
    if (!path.isEmpty())
        rememberFolderOf(path);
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
    QByteArray image;
    if (readChosenFile(&image))
        startWorker(5, image);
}

void MainWindow::on_openFile_pushButton_clicked()
{
    qDebug() << "openfile";
    const QString path =
        QFileDialog::getOpenFileName(this, tr("open file"), lastFolder(), tr("Firmware Files (*.firmware)"));
    qDebug() << path;
    takeChosenFile(path);
}

bool MainWindow::startWorker(int boardId, const QByteArray &image)
{
    onLoadStart();
    m_writing = false;
    m_abortAsked = false;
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
    WorkerSetup setup;
    m_portSource = HmxFirmwareUpgradeWorker::defaultPortSource();
    setup.portSource = m_portSource;
    // Connected before the thread starts: a run that fails at once (an unusable file) could otherwise
    // report, and even delete itself, before the window listens.
    setup.beforeStart = [this](HmxFirmwareUpgradeWorker *worker) {
        m_worker = worker;
        m_workerThread = worker->thread();
        ProgressRelay *relay = ProgressRelay::follow(worker);
        connect(relay, SIGNAL(progressChanged(int)), m_form->upgradeProgressBar, SLOT(setValue(int)));
        connect(relay, &ProgressRelay::phaseChanged, m_phase,
                [this](int step, int written, int blocks, const QString &port) {
                    m_phase->showPhase(UploadPhase::fromParts(step, written, blocks, port));
                });
        connect(worker, SIGNAL(upgradeStatusChanged(QString)), m_form->statusBar, SLOT(showMessage(QString)));
        connect(worker, &HmxFirmwareUpgradeWorker::outcomeReady, this,
                [this](const UploadOutcome &outcome) { m_outcome = outcome; });
        connect(worker, SIGNAL(loadFinished(bool)), this, SLOT(onLoadFinished(bool)));
        // From here the upload runs to its end: the abort only stops the wait, so Cancel goes off.
        connect(worker, &HmxFirmwareUpgradeWorker::validPortFound, this, [this](const QString &portName) {
            if (!m_busy)
                return;
            m_writing = true;
            PortInfo port;
            port.portName = portName;
            // A record of a run cut off by closing the window names the drone by its serial number, which
            // the outcome of a run that ends brings along: ask the listing once for it.
            if (m_recordPending && m_portSource) {
                for (const PortInfo &listed : m_portSource->ports()) {
                    if (listed.portName == portName) {
                        port = listed;
                        break;
                    }
                }
            }
            m_portTaken = takenPortOf(port);
            m_sincePortTaken.start();
            const bool hadFocus = m_form->cancelButton->hasFocus();
            m_form->cancelButton->setEnabled(false);
            if (hadFocus)
                parkFocus();
        });
    };
    // The very bytes that were checked are the ones sent.
    setup.image = image;
    HmxFirmwareUpgradeWorker::startInThread(m_fileName, QStringLiteral(""), boardId, false, setup);
    return true;
}

bool MainWindow::openRecord(const QByteArray &image, QString *error)
{
    m_recordPending = false;
    m_recordedImage.clear();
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
    m_recordPending = true;
    return true;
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
    m_abortAsked = true;
    m_form->cancelButton->setEnabled(false);
}
