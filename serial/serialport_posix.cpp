#include "serialport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>

#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

QString errorText(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("no such device");
    case QSerialPort::PermissionError:
        return QStringLiteral("permission denied");
    case QSerialPort::OpenError:
        return QStringLiteral("already open");
    case QSerialPort::ResourceError:
        return QStringLiteral("the device was removed or stopped answering");
    case QSerialPort::ReadError:
        return QStringLiteral("read error");
    case QSerialPort::WriteError:
        return QStringLiteral("write error");
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("operation not supported by the device");
    default:
        return QStringLiteral("serial port error");
    }
}

// Opening a port and giving up the ports' locks as the process ends exclude each other, so that no
// port is locked anew once the locks are gone.
// A standard mutex rather than Qt's, so that the thread sanitizer sees the hand-over.
std::mutex openGuard;
bool processEnding = false; // under openGuard

// Where QSerialPort looks for a port it was given by name: the names it does not take as paths are
// under /dev. Its portName() is that location without the /dev/.
QString systemLocation(const QString &portName)
{
#ifdef Q_OS_UNIX
    if (!portName.startsWith(QLatin1Char('/')) && !portName.startsWith(QLatin1String("./")) &&
        !portName.startsWith(QLatin1String("../")))
        return QStringLiteral("/dev/") + portName;
#endif
    return portName;
}

// What is at the location when it cannot be a serial port ("a folder", ...); empty when it may be one
// or is not there.
QString notAPort(const QString &location, QSerialPort::SerialPortError error)
{
#ifdef Q_OS_UNIX
    struct stat info;
    if (::stat(QFile::encodeName(location).constData(), &info) != 0)
        return QString();
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("a folder");
    if (S_ISREG(info.st_mode))
        return QStringLiteral("a regular file");
    if (S_ISFIFO(info.st_mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(info.st_mode))
        return QStringLiteral("a socket");
    if (S_ISBLK(info.st_mode))
        return QStringLiteral("a block device");
    // A character device that takes no terminal settings (/dev/null, /dev/zero).
    if (S_ISCHR(info.st_mode) && error == QSerialPort::UnsupportedOperationError)
        return QStringLiteral("a device that is not a terminal");
#else
    Q_UNUSED(location)
    Q_UNUSED(error)
#endif
    return QString();
}

struct OpenFailure
{
    SerialPort::OpenError error;
    QString text;
};

OpenFailure classifyOpenFailure(const QSerialPort &port)
{
    using E = SerialPort::OpenError;
    const QSerialPort::SerialPortError error = port.error();
    const QString systemText = port.errorString();
    const QString location = systemLocation(port.portName());
    const QString kind = notAPort(location, error);
    if (!kind.isEmpty())
        return {E::NotSerialPort, QStringLiteral("not a serial port (%1)").arg(kind)};
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return {E::NotFound, QStringLiteral("no such device")};
    case QSerialPort::PermissionError: {
        // Qt reports a port that another program has locked, or holds exclusively, as a permission
        // error too.
        const QFileInfo file(location);
        const bool lockHeld = systemText.contains(QLatin1String("lock"), Qt::CaseInsensitive);
        if (lockHeld || (file.isReadable() && file.isWritable()))
            return {E::Busy, QStringLiteral("the port is busy (another program holds it)")};
        return {E::PermissionDenied, QStringLiteral("permission denied")};
    }
    case QSerialPort::OpenError:
        return {E::Busy, QStringLiteral("the port is busy (another program holds it)")};
    default:
        break;
    }
    return {E::Other, systemText.isEmpty() ? errorText(error) : systemText};
}

} // namespace

SerialPort::SerialPort() : m_port(std::make_unique<QSerialPort>()) {}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::setPortName(const QString &devicePath)
{
    m_port->setPortName(devicePath);
}

QString SerialPort::portName() const
{
    return m_port->portName();
}

bool SerialPort::open()
{
    m_openError = OpenError::None;
    m_openErrorText.clear();
    m_port->setBaudRate(QSerialPort::Baud115200);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);

    bool opened = false;
    {
        std::lock_guard<std::mutex> guard(openGuard);
        if (processEnding) {
            m_openError = OpenError::Other;
            m_openErrorText = QStringLiteral("the program is ending");
            return false;
        }
        opened = m_port->open(QIODevice::ReadWrite);
    }
    if (!opened) {
        const OpenFailure failure = classifyOpenFailure(*m_port);
        m_openError = failure.error;
        m_openErrorText = failure.text;
        return false;
    }

    // A pseudo-terminal has no modem lines and refuses to set them; any other refusal is real.
    const bool dtr = m_port->setDataTerminalReady(true);
    if (!dtr && m_port->error() != QSerialPort::UnsupportedOperationError) {
        m_openError = OpenError::Other;
        m_openErrorText = QStringLiteral("cannot set the DTR line: ") + m_port->errorString();
        m_port->close();
        return false;
    }
    const bool rts = m_port->setRequestToSend(false);
    if (!rts && m_port->error() != QSerialPort::UnsupportedOperationError) {
        m_openError = OpenError::Other;
        m_openErrorText = QStringLiteral("cannot clear the RTS line: ") + m_port->errorString();
        m_port->close();
        return false;
    }
    m_port->clearError();
    return true;
}

void SerialPort::releaseLocksForExit()
{
    // Held until the process ends: a worker about to open a port is refused, one inside open() has
    // its lock file made before the sweep below.
    openGuard.lock();
    processEnding = true;
#ifdef Q_OS_LINUX
    // Qt keeps the lock file of each port it holds open, so the process's own descriptors lead to
    // them; only a lock that names this process is taken away.
    const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (!QFileInfo(target).fileName().startsWith(QLatin1String("LCK..")))
            continue;
        QFile lock(target);
        if (lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed() == pid)
            QFile::remove(target);
    }
#endif
}

void SerialPort::close()
{
    if (!m_port->isOpen())
        return;
    // Qt drops whatever it still holds when the port closes.
    sendQueued(DrainTimeoutMs);
    m_port->close();
}

bool SerialPort::isOpen() const
{
    return m_port->isOpen();
}

void SerialPort::discardInput()
{
    // Bytes the system holds are only seen once Qt has looked at the descriptor.
    m_port->waitForReadyRead(0);
    m_port->clear(QSerialPort::Input);
    m_port->readAll();
    m_port->clearError();
}

qint64 SerialPort::write(const char *data, qint64 size)
{
    return m_port->write(data, size);
}

bool SerialPort::flush()
{
    return m_port->flush();
}

qint64 SerialPort::bytesAvailable()
{
    return m_port->bytesAvailable();
}

qint64 SerialPort::read(char *data, qint64 maxSize)
{
    return m_port->read(data, maxSize);
}

void SerialPort::clearLinkError()
{
    // Clearing costs Qt a translated text and two signals, once for every reply waited for: done only
    // when there is something to clear.
    if (m_port->error() != QSerialPort::NoError)
        m_port->clearError();
}

bool SerialPort::linkFailed() const
{
    const QSerialPort::SerialPortError error = m_port->error();
    return !m_port->isOpen() || (error != QSerialPort::NoError && error != QSerialPort::TimeoutError);
}

IapPort::Wait SerialPort::waitForReadyRead(int msecs)
{
    if (!m_port->isOpen())
        return Wait::LinkLost;
    QElapsedTimer timer;
    timer.start();
    clearLinkError();
    // Qt keeps written bytes in its own buffer until asked: they must be out before a reply can come.
    while (m_port->bytesToWrite() > 0) {
        const qint64 left = msecs - timer.elapsed();
        if (left <= 0)
            return Wait::TimedOut;
        if (!m_port->waitForBytesWritten(int(left)))
            return linkFailed() ? Wait::LinkLost : Wait::TimedOut;
    }
    const qint64 before = m_port->bytesAvailable();
    // A zero wait still looks once at the descriptor: Qt's count alone never sees new bytes.
    if (m_port->waitForReadyRead(int(qMax<qint64>(0, msecs - timer.elapsed()))) || m_port->bytesAvailable() > before)
        return Wait::Ready;
    if (linkFailed())
        return Wait::LinkLost;
    return before > 0 ? Wait::Ready : Wait::TimedOut;
}

bool SerialPort::sendQueued(int msecs)
{
    if (!m_port->isOpen())
        return false;
    QElapsedTimer timer;
    timer.start();
    clearLinkError();
    while (m_port->bytesToWrite() > 0) {
        const qint64 left = msecs - timer.elapsed();
        if (left <= 0 || !m_port->waitForBytesWritten(int(left)))
            return false;
    }
    return !linkFailed();
}

QString SerialPort::linkErrorText() const
{
    if (!m_port->isOpen())
        return QStringLiteral("the port is closed");
    return errorText(m_port->error());
}
