/*
 * Drives the flight controller's line through a QSerialPort, blocking in Qt's own wait functions
 * instead of an event loop. open() fixes the line settings, sorts Qt's errors into OpenError kinds
 * and sets the modem lines. After that, write() queues bytes, waitForReadyRead() or sendQueued()
 * pushes them out, and read() takes what has come in. The QSerialPort's last error is shared
 * state: the waits clear it first, linkFailed() judges it afterwards and linkErrorText() puts it
 * into words, so the order of these calls matters.
 */
#include "serialport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>

namespace {

// The default also covers NoError and TimeoutError, so a caller gets a general phrase even when no
// real fault is recorded.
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

} // namespace

SerialPort::SerialPort() : m_port(std::make_unique<QSerialPort>()) {}

SerialPort::~SerialPort()
{
    // May block for up to DrainTimeoutMs while queued bytes go out.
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
    // Set while the port is still closed: QSerialPort keeps these values and applies them as it
    // opens.
    m_port->setBaudRate(QSerialPort::Baud115200);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);

    if (!m_port->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = m_port->error();
        const QString systemText = m_port->errorString();
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            m_openError = OpenError::NotFound;
            break;
        case QSerialPort::PermissionError: {
            // Qt reports a port locked by another program as a permission error too.
            const QFileInfo file(m_port->portName());
            const bool lockHeld = systemText.contains(QLatin1String("lock"), Qt::CaseInsensitive);
            m_openError = (lockHeld || (file.isReadable() && file.isWritable())) ? OpenError::Busy
                                                                                  : OpenError::PermissionDenied;
            break;
        }
        case QSerialPort::OpenError:
            m_openError = OpenError::Busy;
            break;
        default:
            m_openError = OpenError::Other;
            break;
        }
        // The text follows the mapped kind, not Qt's code, so both ways to Busy read the same.
        // Only Other passes on Qt's own text, with errorText() as the fallback when that is empty.
        switch (m_openError) {
        case OpenError::NotFound:
            m_openErrorText = QStringLiteral("no such device");
            break;
        case OpenError::PermissionDenied:
            m_openErrorText = QStringLiteral("permission denied");
            break;
        case OpenError::Busy:
            m_openErrorText = QStringLiteral("the port is busy (another program holds it)");
            break;
        default:
            m_openErrorText = systemText.isEmpty() ? errorText(error) : systemText;
            break;
        }
        return false;
    }

    // A pseudo-terminal has no modem lines and refuses to set them; any other refusal is real.
    const bool dtr = m_port->setDataTerminalReady(true);
    if (!dtr && m_port->error() != QSerialPort::UnsupportedOperationError) {
        m_openError = OpenError::Other;
        m_openErrorText = QStringLiteral("cannot set the DTR line: ") + m_port->errorString();
        // Closed directly on the QSerialPort: nothing has been queued yet, so there is nothing to
        // drain.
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
    // A tolerated refusal leaves UnsupportedOperationError behind, which linkFailed() would take
    // for a lost link.
    m_port->clearError();
    return true;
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
    // The zero wait above records a TimeoutError when nothing was waiting; it must not linger as
    // the port's last error.
    m_port->clearError();
}

// The count returned means queued in Qt's buffer, not sent.
qint64 SerialPort::write(const char *data, qint64 size)
{
    return m_port->write(data, size);
}

// False when nothing was written, which includes an empty buffer, so it is not by itself a sign of
// failure.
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

// A timeout is an ordinary end of a wait and does not count. Qt keeps an error until it is
// cleared, so the answer covers everything since the last clearError().
bool SerialPort::linkFailed() const
{
    const QSerialPort::SerialPortError error = m_port->error();
    return !m_port->isOpen() || (error != QSerialPort::NoError && error != QSerialPort::TimeoutError);
}

// msecs is one budget for sending and receiving together: with 1000 given and 300 spent on
// writing, 700 remain for the reply.
IapPort::Wait SerialPort::waitForReadyRead(int msecs)
{
    if (!m_port->isOpen())
        return Wait::LinkLost;
    QElapsedTimer timer;
    timer.start();
    m_port->clearError();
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
    // Bytes buffered before the wait still make it Ready, but only after the remaining time has
    // passed without new ones, and a lost link takes precedence over them.
    return before > 0 ? Wait::Ready : Wait::TimedOut;
}

// With msecs 0 and bytes still queued this returns false without trying to write; with nothing
// queued it only reports whether the link stands.
bool SerialPort::sendQueued(int msecs)
{
    if (!m_port->isOpen())
        return false;
    QElapsedTimer timer;
    timer.start();
    m_port->clearError();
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
    // Describes the last recorded error, so ask before another wait or discardInput() clears it.
    return errorText(m_port->error());
}
