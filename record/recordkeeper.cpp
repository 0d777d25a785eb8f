/*
 * Sends each record to a file, to a PostgreSQL database, or to both. The file is written directly
 * in append(); a line for the database is first put in a spool file, and a sender living in its
 * own thread is then told to send. The sender reports back through signals, which become notices
 * and the count of waiting lines. A non-empty m_spoolPath marks that a database is in use, and
 * close() stops the sender before its thread is ended.
 */
#include "recordkeeper.h"

#include "recordspool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#ifdef VPOD_WITH_DATABASE
#include "recordsender.h"

#include <QSqlDatabase>
#endif

// Answers for the build alone; whether Qt's driver is installed is a separate check in open().
bool RecordKeeper::databaseAvailable()
{
#ifdef VPOD_WITH_DATABASE
    return true;
#else
    return false;
#endif
}

QString RecordKeeper::settingsFolder()
{
    // Built only to ask where the settings file lies; no setting is read here.
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QLatin1String(SettingsOrganization), QLatin1String(SettingsApplication));
    return QFileInfo(settings.fileName()).absolutePath();
}

RecordKeeper::RecordKeeper(QObject *parent) : QObject(parent) {}

RecordKeeper::~RecordKeeper()
{
    close();
}

bool RecordKeeper::isOpen() const
{
    return m_file.isOpen() || !m_spoolPath.isEmpty();
}

const RecordFile *RecordKeeper::file() const
{
    return m_file.isOpen() ? &m_file : nullptr;
}

QString RecordKeeper::spoolPath() const
{
    return m_spoolPath;
}

// Checks everything about the address before the file is opened, so a mistyped address does not
// leave a new, empty record file behind. On failure nothing stays open, since the earlier
// destinations were closed first.
bool RecordKeeper::open(const QStringList &destinations, QString *error, const QString &spoolFolder)
{
    close();
    QString fileName;
    QString address;
    for (const QString &destination : destinations) {
        // A reference to the slot for this kind of destination: if it is already filled, a second
        // file or a second database was named, and the call is refused.
        QString &slot = DatabaseTarget::isDatabaseUrl(destination) ? address : fileName;
        if (!slot.isEmpty()) {
            *error = QStringLiteral("records go to one file and one database at most, not to %1 and %2")
                         .arg(slot, destination.section(QLatin1Char('@'), -1));
            return false;
        }
        slot = destination;
    }
    DatabaseTarget target;
    if (!address.isEmpty()) {
        if (!DatabaseTarget::parse(address, &target, error))
            return false;
        if (!databaseAvailable()) {
            *error =
                QStringLiteral("records cannot go to a database from this build for Windows, which has no "
                               "PostgreSQL client: record to a file (--record drones.csv) and let a log "
                               "shipper take its lines to the database");
            return false;
        }
#ifdef VPOD_WITH_DATABASE
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
            *error =
                QStringLiteral("the record database %1 needs Qt's PostgreSQL driver, which is not installed "
                               "(Debian: sudo apt-get install libqt5sql5-psql)")
                    .arg(target.shown());
            return false;
        }
#endif
    }
    if (!fileName.isEmpty() && !m_file.open(fileName, error))
        return false;
    if (address.isEmpty())
        return true;

    m_target = target;
    const QString folder = spoolFolder.isEmpty() ? settingsFolder() : spoolFolder;
    // Set only after every step that can fail, because isOpen() and append() take a non-empty path
    // to mean that the database is in use.
    m_spoolPath = QDir(folder).filePath(target.spoolFileName());
#ifdef VPOD_WITH_DATABASE
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("record database"));
    // Created without a parent, since Qt does not move an object that has one to another thread;
    // close() deletes it by hand.
    m_sender = new RecordSender(target, m_spoolPath);
    m_sender->moveToThread(m_thread);
    const QString shown = target.shown();
    const QString spool = QDir::toNativeSeparators(m_spoolPath);
    // With this as the context, the lambda runs in the keeper's thread although the signal comes
    // from the sender's, so notices are emitted where the keeper lives.
    connect(m_sender, &RecordSender::unreachable, this, [this, shown, spool](const QString &why) {
        emit notice(
            QStringLiteral("the record database %1 cannot take lines (%2); they wait in %3 and are sent "
                           "when it can")
                .arg(shown, why, spool));
    });
    connect(m_sender, &RecordSender::reachable, this, [this, shown](int sent) {
        emit notice(QStringLiteral("the record database %1 takes lines again; %2 waiting line(s) sent")
                        .arg(shown)
                        .arg(sent));
    });
    connect(m_sender, &RecordSender::rejected, this, [this, shown](const QString &why) {
        emit notice(QStringLiteral("the record database %1 refused a line: %2").arg(shown, why));
    });
    connect(m_sender, &RecordSender::waiting, this, &RecordKeeper::setWaiting);
    m_thread->start();
    // Lines left by an earlier run go first, and a database that cannot take them is said at once.
    QMetaObject::invokeMethod(m_sender, &RecordSender::send, Qt::QueuedConnection);
#endif
    return true;
}

bool RecordKeeper::append(const UploadRecord &given, QString *error, QString *notice)
{
    UploadRecord record = given;
    // Done once, before either destination gets the record, so that the file and the database hold
    // the same time for it.
    record.finish();
    bool kept = true;
    QStringList why;
    // The two destinations are independent: a failure of the file does not keep the line from the
    // spool. The result is false if either failed, and *error joins both reasons with a semicolon.
    if (m_file.isOpen()) {
        QString fileError;
        if (!m_file.append(record, &fileError, notice)) {
            kept = false;
            why << fileError;
        }
    }
    if (!m_spoolPath.isEmpty()) {
        QString spoolError;
        if (RecordSpool(m_spoolPath).append(recordJson(record), &spoolError)) {
            // Counted at once, without waiting for the sender; its own waiting signal later sets
            // the figure it reports.
            setWaiting(m_waiting + 1);
#ifdef VPOD_WITH_DATABASE
            // Queued, so append() returns without waiting for the database; the line is already in
            // the spool by then.
            QMetaObject::invokeMethod(m_sender, &RecordSender::send, Qt::QueuedConnection);
#endif
        } else {
            kept = false;
            why << QStringLiteral("cannot keep the line for the record database %1: %2")
                       .arg(m_target.shown(), spoolError);
        }
    }
    if (!kept && error)
        *error = why.join(QStringLiteral("; "));
    return kept;
}

// May be called when nothing is open, as open() and the destructor do.
void RecordKeeper::close()
{
    m_file.close();
#ifdef VPOD_WITH_DATABASE
    if (m_thread) {
        // Blocks until stop() has returned in the sender's thread. That thread's event loop must
        // still be running, so this comes before quit().
        QMetaObject::invokeMethod(m_sender, &RecordSender::stop, Qt::BlockingQueuedConnection);
        // What the last try said arrives before the thread is gone.
        QCoreApplication::sendPostedEvents(this);
        m_thread->quit();
        m_thread->wait();
        // Deleted only after wait(), when the thread has ended and can no longer be running the
        // sender's code.
        delete m_sender;
        delete m_thread;
        m_sender = nullptr;
        m_thread = nullptr;
    }
#endif
    m_spoolPath.clear();
}

void RecordKeeper::setWaiting(int lines)
{
    // An unchanged count is not announced again.
    if (lines == m_waiting)
        return;
    m_waiting = lines;
    emit waitingChanged(lines);
}
