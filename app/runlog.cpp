#include "runlog.h"

#include <QAtomicPointer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

QAtomicPointer<RunLog> installedLog;
QtMessageHandler previousHandler = nullptr;

} // namespace

RunLog::RunLog(const QString &folder, int keptRuns) : m_folder(folder), m_keptRuns(qMax(1, keptRuns)) {}

RunLog::~RunLog()
{
    if (m_installed) {
        installedLog.storeRelease(nullptr);
        qInstallMessageHandler(previousHandler);
    }
}

QString RunLog::standardFolder()
{
    // AppDataLocation is named after the organisation and application, on Linux and on Windows alike.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs");
}

void RunLog::install()
{
    installedLog.storeRelease(this);
    previousHandler = qInstallMessageHandler(&RunLog::handleMessage);
    m_installed = true;
}

RunLog *RunLog::installed()
{
    return installedLog.loadAcquire();
}

QString RunLog::fileOfRun(int age) const
{
    return m_folder + (age == 0 ? QStringLiteral("/run.log") : QStringLiteral("/run.%1.log").arg(age));
}

QString RunLog::currentFile() const
{
    return fileOfRun(0);
}

bool RunLog::beginRun(const QString &header)
{
    QMutexLocker lock(&m_lock);
    m_file.reset();
    if (!QDir().mkpath(m_folder))
        return false;
    QFile::remove(fileOfRun(m_keptRuns - 1));
    for (int age = m_keptRuns - 2; age >= 0; --age)
        QFile::rename(fileOfRun(age), fileOfRun(age + 1));
    auto file = std::make_unique<QFile>(currentFile());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    m_file = std::move(file);
    lock.unlock();
    append(header);
    return true;
}

void RunLog::append(const QString &line)
{
    QMutexLocker lock(&m_lock);
    if (!m_file)
        return;
    const QString stamped = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') +
                            line + QLatin1Char('\n');
    m_file->write(stamped.toUtf8());
    // Written through at once: a process that ends abruptly (closed during an upload) keeps its lines.
    m_file->flush();
}

void RunLog::handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (RunLog *log = installedLog.loadAcquire()) {
        const char *category = context.category ? context.category : "default";
        log->append(QString::fromLatin1(category) + QStringLiteral(": ") + message);
    }
    // Never empty once installed: Qt hands back its default handler when there was none.
    if (previousHandler)
        previousHandler(type, context, message);
}
