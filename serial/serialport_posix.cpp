// The flight controller's port on Linux and other POSIX systems, on the descriptor itself: termios for
// the line, plain write() and read(). Bytes written are held until flush() or a wait hands them to the
// system, as a buffered port does, so that they reach the line at the same points.
//
// The line is open twice: writes and looks that must not block go through a non-blocking descriptor;
// a wait for a reply is one read() on a blocking one, which the line's VTIME (tenths of a second, VMIN 0)
// ends when the time is up, where poll() and read() would be two system calls per reply. What is left
// of a wait under a tenth of a second is waited for with poll().
//
// The port is locked as Qt's serial port locks it (LCK..name in the first usable of its lock folders,
// holding pid, program and host, see portlock.h), so that other programs, portHolders() and
// releaseLocksForExit() see the lock as before.

#include "serialport.h"

#include "porttexts.h"
#include "portlock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

struct PosixPortState
{
    QString name;
    int fd = -1;     // non-blocking
    int waitFd = -1; // the same line, blocking: reads on it wait up to the line's VTIME
    std::unique_ptr<PortLock> lock;
    termios restored{};
    termios line{};
    std::vector<char> input;   // read from the system, not yet taken
    std::size_t inputHead = 0; // taken up to here
    std::vector<char> output;  // written, not yet handed to the system
    // Bytes handed to the system since the device last answered: what dropQueued() cannot call back.
    std::size_t handedSinceInput = 0;
    QString linkError; // why the link failed; empty while it works
};

namespace {

// Opening a port and giving up the ports' locks as the process ends exclude each other, so that no
// port is locked anew once the locks are gone.
// A standard mutex rather than Qt's, so that the thread sanitizer sees the hand-over.
std::mutex openGuard;
bool processEnding = false; // under openGuard

const QString RemovedText = QLatin1String(porttexts::Removed);
const QString BusyText = QLatin1String(porttexts::Busy);

// The largest piece one read takes from the system: far more than a reply of the protocol.
constexpr int ReadChunk = 4096;
// The wait of a read on the blocking descriptor when the line is opened: the protocol's reply time-out.
constexpr cc_t FirstWaitDeciseconds = 10;
// A timed read that ends with nothing this much before its time has met a line that hung up.
constexpr qint64 EarlyEndMs = 20;

qint64 monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Where a port given by name is: names that are not paths are under /dev.
QString systemLocation(const QString &portName)
{
    if (!portName.startsWith(QLatin1Char('/')) && !portName.startsWith(QLatin1String("./")) &&
        !portName.startsWith(QLatin1String("../")))
        return QStringLiteral("/dev/") + portName;
    return portName;
}

// This process, or the whole system, has as many files open as it may: no fault of the port's.
bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

QString tooManyOpenFiles(int error)
{
    return error == EMFILE ? QStringLiteral("too many open files in this program (its limit of open files, "
                                            "ulimit -n, is reached)")
                           : QStringLiteral("too many open files in the system (its limit of open files is "
                                            "reached)");
}

// Errors that mean the line has no such setting, as on a pseudo-terminal.
bool unsupported(int error)
{
    return error == ENOTTY || error == EINVAL;
}

// Linux's terminal devices that are no line of their own: /dev/tty (the caller's terminal),
// /dev/console, /dev/ptmx (a new pseudo-terminal at each open) and /dev/tty0 (the current console).
bool standsForOthers(dev_t device)
{
    const unsigned maj = major(device);
    const unsigned min = minor(device);
    return (maj == 5 && min <= 2) || (maj == 4 && min == 0);
}

// What is at the location when it cannot be a serial port ("a folder", ...); empty when it may be one or
// is not there.
QString notAPort(const QString &location, int error)
{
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
    if (S_ISCHR(info.st_mode) && standsForOthers(info.st_rdev))
        return QStringLiteral("a device that stands for other terminals, not a line to one device");
    // A character device that takes no terminal settings (/dev/null, /dev/zero).
    if (S_ISCHR(info.st_mode) && unsupported(error))
        return QStringLiteral("a device that is not a terminal");
    return QString();
}

struct OpenFailure
{
    SerialPort::OpenError error;
    QString text;
};

OpenFailure classifyOpenFailure(const QString &location, int error)
{
    using E = SerialPort::OpenError;
    const QString kind = notAPort(location, error);
    if (!kind.isEmpty())
        return {E::NotSerialPort,
                QStringLiteral("%1 (%2)").arg(QLatin1String(porttexts::NotSerialPort)).arg(kind)};
    switch (error) {
    case ENOENT:
    case ENODEV:
        return {E::NotFound, QLatin1String(porttexts::NoSuchDevice)};
    case EMFILE:
    case ENFILE:
        return {E::Other, tooManyOpenFiles(error)};
    case EACCES:
    case EPERM:
    case EBUSY: {
        // A port held exclusively by another program is refused even to a user with the rights.
        const QFileInfo file(location);
        if (file.isReadable() && file.isWritable())
            return {E::Busy, BusyText};
        return {E::PermissionDenied, QLatin1String(porttexts::PermissionDenied)};
    }
    default:
        break;
    }
    return {E::Other, systemText(error)};
}

// 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw; a blocking read waits for
// its first byte up to VTIME.
bool setLine(int fd, termios *restored, termios *line)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    *restored = tio;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = FirstWaitDeciseconds;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return false;
    *line = tio;
    return true;
}

// Sets (on) or clears a modem line; a line that has none (a pseudo-terminal) is no failure.
bool setModemLine(int fd, int line, bool on, int *error)
{
    if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || unsupported(errno))
        return true;
    *error = errno;
    return false;
}

bool gone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

} // namespace

SerialPort::SerialPort() : m_port(std::make_unique<PosixPortState>()) {}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::setPortName(const QString &devicePath)
{
    m_port->name = devicePath;
}

QString SerialPort::portName() const
{
    return m_port->name;
}

bool SerialPort::open()
{
    m_openError = OpenError::None;
    m_openErrorText.clear();
    if (isOpen())
        close();
    m_port->input.clear();
    m_port->inputHead = 0;
    m_port->output.clear();
    m_port->handedSinceInput = 0;
    m_port->linkError.clear();
    m_port->input.reserve(ReadChunk);
    const QString location = systemLocation(m_port->name);

    std::unique_ptr<PortLock> lock;
    int fd = -1;
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(openGuard);
        if (processEnding) {
            m_openError = OpenError::Other;
            m_openErrorText = QLatin1String(porttexts::Ending);
            return false;
        }
        // What cannot be a port is refused before a lock file is made for it.
        const QString kind = notAPort(location, 0);
        if (!kind.isEmpty()) {
            m_openError = OpenError::NotSerialPort;
            m_openErrorText = QStringLiteral("not a serial port (%1)").arg(kind);
            return false;
        }
        const QString lockPath = portlock::lockFilePath(location);
        PortLock::Result lockResult = PortLock::Result::Failed;
        if (!lockPath.isEmpty()) {
            lock = std::make_unique<PortLock>(lockPath);
            lockResult = lock->tryLock();
        }
        if (lock && lockResult == PortLock::Result::Failed && outOfDescriptors(lock->error())) {
            m_openError = OpenError::Other;
            m_openErrorText = tooManyOpenFiles(lock->error());
            return false;
        }
        if (lockResult != PortLock::Result::Locked)
            lock.reset();
        if (!lock) {
            // Locked by another program, or nowhere to lock it: either way not this program's to use,
            // unless it is no port at all.
            const QString kind = notAPort(location, 0);
            m_openError = kind.isEmpty() ? OpenError::Busy : OpenError::NotSerialPort;
            m_openErrorText =
                kind.isEmpty()
                    ? BusyText
                    : QStringLiteral("%1 (%2)").arg(QLatin1String(porttexts::NotSerialPort)).arg(kind);
            return false;
        }
        fd = ::open(QFile::encodeName(location).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            error = errno;
    }
    if (fd < 0) {
        const OpenFailure failure = classifyOpenFailure(location, error);
        m_openError = failure.error;
        m_openErrorText = failure.text;
        return false;
    }

    int waitFd = -1;
    termios restored{};
    termios line{};
    const auto refuse = [&](OpenError kind, const QString &text) {
        if (waitFd >= 0) {
            ::tcsetattr(fd, TCSANOW, &restored);
            ::ioctl(fd, TIOCNXCL);
            ::close(waitFd);
        }
        ::close(fd);
        m_openError = kind;
        m_openErrorText = text;
        return false;
    };
    if (!setLine(fd, &restored, &line)) {
        const OpenFailure failure = classifyOpenFailure(location, errno);
        return refuse(failure.error, failure.text);
    }
    // Opened again once the line is local (CLOCAL), so that the blocking open does not wait for a
    // carrier, and before it is exclusive.
    waitFd = ::open(QFile::encodeName(location).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (waitFd < 0) {
        const OpenFailure failure = classifyOpenFailure(location, errno);
        ::tcsetattr(fd, TCSANOW, &restored);
        return refuse(failure.error, failure.text);
    }
    // The port is this program's alone while it is open (the lock file tells other programs that ask).
    (void)::ioctl(fd, TIOCEXCL);
    if (!setModemLine(fd, TIOCM_DTR, true, &error))
        return refuse(OpenError::Other, QStringLiteral("cannot set the DTR line: ") + systemText(error));
    if (!setModemLine(fd, TIOCM_RTS, false, &error))
        return refuse(OpenError::Other, QStringLiteral("cannot clear the RTS line: ") + systemText(error));
    m_port->fd = fd;
    m_port->waitFd = waitFd;
    m_port->restored = restored;
    m_port->line = line;
    m_port->lock = std::move(lock);
    return true;
}

void SerialPort::releaseLocksForExit()
{
    // Held until the process ends: a worker about to open a port is refused, one inside open() has
    // its lock file made before the sweep below.
    openGuard.lock();
    processEnding = true;
#ifdef Q_OS_LINUX
    // A lock file stays open while its port is, so the process's own descriptors lead to them; only a
    // lock that names this process is taken away.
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
    if (!isOpen())
        return;
    sendQueued(DrainTimeoutMs);
    ::tcsetattr(m_port->fd, TCSANOW, &m_port->restored);
    ::ioctl(m_port->fd, TIOCNXCL);
    ::close(m_port->waitFd);
    ::close(m_port->fd);
    m_port->waitFd = -1;
    m_port->fd = -1;
    m_port->lock.reset();
    m_port->input.clear();
    m_port->inputHead = 0;
    m_port->output.clear();
}

bool SerialPort::isOpen() const
{
    return m_port->fd >= 0;
}

void SerialPort::discardInput()
{
    if (!isOpen())
        return;
    ::tcflush(m_port->fd, TCIFLUSH);
    // What came between the flush and now goes too.
    char buffer[ReadChunk];
    while (::read(m_port->fd, buffer, sizeof buffer) > 0) {
    }
    m_port->input.clear();
    m_port->inputHead = 0;
}

qint64 SerialPort::write(const char *data, qint64 size)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return -1;
    m_port->output.insert(m_port->output.end(), data, data + size);
    return size;
}

bool SerialPort::flush()
{
    return pushOutput(0);
}

qint64 SerialPort::bytesAvailable()
{
    return qint64(m_port->input.size() - m_port->inputHead);
}

qint64 SerialPort::read(char *data, qint64 maxSize)
{
    if (!isOpen())
        return -1;
    const std::size_t count = std::size_t(qMax<qint64>(0, qMin<qint64>(maxSize, bytesAvailable())));
    std::memcpy(data, m_port->input.data() + m_port->inputHead, count);
    m_port->inputHead += count;
    if (m_port->inputHead == m_port->input.size()) {
        m_port->input.clear();
        m_port->inputHead = 0;
    }
    return qint64(count);
}

void SerialPort::takeIn(const char *data, qint64 size)
{
    m_port->input.insert(m_port->input.end(), data, data + size);
    m_port->handedSinceInput = 0;
}

bool SerialPort::dropQueued()
{
    if (!isOpen())
        return false;
    m_port->output.clear();
    ::tcflush(m_port->fd, TCOFLUSH);
    const bool mayHaveLeft = m_port->handedSinceInput > 0;
    m_port->handedSinceInput = 0;
    return mayHaveLeft;
}

bool SerialPort::linkFailed(int error)
{
    m_port->linkError = gone(error) ? RemovedText : systemText(error);
    return false;
}

bool SerialPort::pushOutput(int msecs)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return false;
    std::vector<char> &output = m_port->output;
    qint64 deadline = -1; // taken when first needed: a write that goes at once needs no clock
    while (!output.empty()) {
        const ssize_t written = ::write(m_port->fd, output.data(), output.size());
        if (written > 0) {
            output.erase(output.begin(), output.begin() + written);
            m_port->handedSinceInput += std::size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return linkFailed(errno);
        // The system takes no more for now.
        if (deadline < 0)
            deadline = monotonicMs() + msecs;
        const qint64 left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        pollfd p{m_port->fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR)
            return linkFailed(errno);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return linkFailed(EIO);
    }
    return true;
}

// Reads what the system holds; false when the line is gone.
bool SerialPort::readWaiting()
{
    char buffer[ReadChunk];
    for (;;) {
        const ssize_t got = ::read(m_port->fd, buffer, sizeof buffer);
        if (got > 0)
            takeIn(buffer, got);
        if (got == ReadChunk)
            continue;
        if (got > 0)
            return true;
        if (got == 0) // the other end hung up
            return linkFailed(EIO);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK || linkFailed(errno);
    }
}

bool SerialPort::timedRead(int deciseconds)
{
    if (m_port->line.c_cc[VTIME] != cc_t(deciseconds)) {
        termios line = m_port->line;
        line.c_cc[VTIME] = cc_t(deciseconds);
        if (::tcsetattr(m_port->fd, TCSANOW, &line) != 0)
            return linkFailed(errno);
        m_port->line = line;
    }
    const qint64 began = monotonicMs();
    char buffer[ReadChunk];
    const ssize_t got = ::read(m_port->waitFd, buffer, sizeof buffer);
    if (got > 0) {
        takeIn(buffer, got);
        return got < ReadChunk || readWaiting();
    }
    if (got < 0)
        return errno == EINTR || errno == EAGAIN || linkFailed(errno);
    // Nothing: the time ran out, or the line hung up, which ends the read at once.
    return monotonicMs() - began >= qint64(deciseconds) * 100 - EarlyEndMs || linkFailed(EIO);
}

IapPort::Wait SerialPort::waitForReadyRead(int msecs)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return Wait::LinkLost;
    const qint64 deadline = monotonicMs() + qMax(0, msecs);
    // Written bytes must be out before a reply can come.
    if (!pushOutput(msecs))
        return m_port->linkError.isEmpty() ? Wait::TimedOut : Wait::LinkLost;
    const qint64 before = bytesAvailable();
    if (before > 0) {
        // A byte can be read already; what else the system holds comes with it, and a loss it shows is
        // for the next wait.
        readWaiting();
        return Wait::Ready;
    }
    for (;;) {
        const qint64 left = qMax<qint64>(0, deadline - monotonicMs());
        if (left >= 100) {
            const bool up = timedRead(int(qMin<qint64>(255, left / 100)));
            if (bytesAvailable() > before)
                return Wait::Ready;
            if (!up)
                return Wait::LinkLost;
            continue;
        }
        pollfd p{m_port->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            linkFailed(errno);
            return Wait::LinkLost;
        }
        if (ready > 0 && (p.revents & POLLIN) && !readWaiting())
            return bytesAvailable() > before ? Wait::Ready : Wait::LinkLost;
        if (bytesAvailable() > 0)
            return Wait::Ready;
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            linkFailed(EIO);
            return Wait::LinkLost;
        }
        if (ready == 0)
            return Wait::TimedOut;
    }
}

bool SerialPort::sendQueued(int msecs)
{
    const qint64 deadline = monotonicMs() + qMax(0, msecs);
    if (!pushOutput(msecs))
        return false;
    // Handed over means out of the system's buffers too: on a USB link, the transfer completed. The
    // system's own drain may wait without end for a device that stops taking bytes, so the queue is
    // watched until it is empty, within the time; the drain then only waits for what the driver holds
    // beyond its queue (a UART's last character).
    for (;;) {
        int queued = 0;
        if (::ioctl(m_port->fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (monotonicMs() >= deadline)
            return false;
        const timespec step{0, 500 * 1000};
        ::nanosleep(&step, nullptr);
    }
    if (::tcdrain(m_port->fd) != 0 && !unsupported(errno))
        return linkFailed(errno);
    return m_port->linkError.isEmpty();
}

QString SerialPort::linkErrorText() const
{
    if (!isOpen())
        return QLatin1String(porttexts::Closed);
    if (!m_port->linkError.isEmpty())
        return m_port->linkError;
    if (!m_port->output.empty())
        return QLatin1String(porttexts::WriteStuck);
    return QLatin1String(porttexts::Unknown);
}
