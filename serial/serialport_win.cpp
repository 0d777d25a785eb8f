// The flight controller's port on Windows, on the Win32 communications API.
//
// Waiting is done by blocking reads with read time-outs (COMMTIMEOUTS), never by WaitCommEvent or
// overlapped I/O: those fail at once under Wine, where the tests run, and the blocking form behaves
// the same on Windows.

#include "serialport.h"

#include "porttexts.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>

#include <cstring>
#include <windows.h>

struct Win32PortState
{
    QString name;
    HANDLE handle = INVALID_HANDLE_VALUE;
    QByteArray input;  // read from the system, not yet taken by the uploader
    QByteArray output; // queued by the uploader, not yet handed to the system
    // Bytes handed to the system since the device last answered: what dropQueued() cannot call back.
    qint64 handedSinceInput = 0;
    QString linkError; // why the link failed; empty while it works
    COMMTIMEOUTS timeouts{};
    bool timeoutsSet = false;
};

namespace {

QBasicMutex openGuard;
bool processEnding = false; // under openGuard

// The largest piece one read takes from the system: far more than a reply of the protocol.
constexpr DWORD ReadChunk = 4096;

QString systemMessage(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = size > 0 ? QString::fromWCharArray(text, int(size)).trimmed() : QString();
    LocalFree(text);
    if (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return message.isEmpty() ? QStringLiteral("system error %1").arg(code) : message;
}

// The errors a handle gives once its device is gone: the USB serial driver reports removal by failing
// every call, with one of these depending on the driver and the Windows version.
QString failureText(DWORD code)
{
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
        return QLatin1String(porttexts::Removed);
    default:
        return systemMessage(code);
    }
}

bool setTimeouts(Win32PortState &port, const COMMTIMEOUTS &wanted)
{
    if (port.timeoutsSet && std::memcmp(&port.timeouts, &wanted, sizeof wanted) == 0)
        return true;
    if (!SetCommTimeouts(port.handle, const_cast<COMMTIMEOUTS *>(&wanted))) {
        port.linkError = failureText(GetLastError());
        return false;
    }
    port.timeouts = wanted;
    port.timeoutsSet = true;
    return true;
}

bool readInto(Win32PortState &port, const COMMTIMEOUTS &timeouts, DWORD size)
{
    if (!setTimeouts(port, timeouts))
        return false;
    char buffer[ReadChunk];
    DWORD got = 0;
    if (!ReadFile(port.handle, buffer, qMin(size, ReadChunk), &got, nullptr)) {
        port.linkError = failureText(GetLastError());
        return false;
    }
    port.input.append(buffer, int(got));
    if (got > 0)
        port.handedSinceInput = 0;
    return true;
}

// Reads what the system holds, waiting up to msecs for the first byte when it holds none. False when
// the link failed.
//
// The wait is a read of one byte with a total time-out: it ends as that byte comes, on Windows and
// under Wine alike (Wine does not end a longer read at its first byte, as Windows does with
// {MAXDWORD, MAXDWORD, msecs}). What came with it is taken without waiting.
bool readInput(Win32PortState &port, int msecs)
{
    COMMTIMEOUTS immediate{};
    immediate.ReadIntervalTimeout = MAXDWORD;
    const int before = port.input.size();
    if (!readInto(port, immediate, ReadChunk))
        return false;
    if (port.input.size() > before || msecs <= 0)
        return true;
    COMMTIMEOUTS firstByte{};
    firstByte.ReadTotalTimeoutConstant = DWORD(qMin<qint64>(msecs, MAXDWORD - 1));
    if (!readInto(port, firstByte, 1))
        return false;
    if (port.input.size() > before)
        return readInto(port, immediate, ReadChunk);
    // Some drivers end reads on a removed device with nothing rather than an error; the line's state
    // tells the two apart.
    COMSTAT state{};
    DWORD errors = 0;
    if (!ClearCommError(port.handle, &errors, &state)) {
        port.linkError = failureText(GetLastError());
        return false;
    }
    return true;
}

// Handed over means out of the driver's buffers too: on a USB link, the transfer completed. Writes here
// are never left pending (each has a total time-out), so the flush cannot wait without end.
bool drain(Win32PortState &port)
{
    if (FlushFileBuffers(port.handle))
        return true;
    const DWORD code = GetLastError();
    // A driver that keeps no buffers of its own (a pseudo-terminal under Wine) has nothing to flush.
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION)
        return true;
    port.linkError = failureText(code);
    return false;
}

struct OpenFailure
{
    SerialPort::OpenError error;
    QString text;
};

OpenFailure classifyOpenFailure(DWORD code)
{
    using E = SerialPort::OpenError;
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return {E::NotFound, QLatin1String(porttexts::NoSuchDevice)};
    // Windows opens a serial port for one program at a time and refuses the next as "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return {E::Busy, QLatin1String(porttexts::Busy)};
    default:
        return {E::Other, systemMessage(code)};
    }
}

// Refusals that mean the line has no such control, as on a pseudo-terminal under Wine; the port is
// usable all the same.
bool lineControlUnsupported(DWORD code)
{
    return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

} // namespace

SerialPort::SerialPort() : m_port(std::make_unique<Win32PortState>()) {}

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
    m_port->output.clear();
    m_port->handedSinceInput = 0;
    m_port->linkError.clear();
    m_port->timeoutsSet = false;

    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD openFailure = ERROR_SUCCESS;
    {
        QMutexLocker guard(&openGuard);
        if (processEnding) {
            m_openError = OpenError::Other;
            m_openErrorText = QLatin1String(porttexts::Ending);
            return false;
        }
        // No sharing: the port is this program's alone while it is open.
        handle = CreateFileW(reinterpret_cast<const wchar_t *>(m_port->name.utf16()),
                             GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            openFailure = GetLastError();
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const OpenFailure failure = classifyOpenFailure(openFailure);
        m_openError = failure.error;
        m_openErrorText = failure.text;
        return false;
    }

    const auto refuse = [&](OpenError error, const QString &text) {
        CloseHandle(handle);
        m_openError = error;
        m_openErrorText = text;
        return false;
    };

    // A file, a pipe or another device has no line settings.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &dcb))
        return refuse(OpenError::NotSerialPort, QLatin1String(porttexts::NotSerialPort));

    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(handle, &dcb))
        return refuse(OpenError::Other,
                      QStringLiteral("cannot set 115200 8N1: ") + systemMessage(GetLastError()));

    // The line settings above ask for DTR on and RTS off; setting them outright also covers drivers
    // that apply the handshake settings late.
    if (!EscapeCommFunction(handle, SETDTR) && !lineControlUnsupported(GetLastError()))
        return refuse(OpenError::Other,
                      QStringLiteral("cannot set the DTR line: ") + systemMessage(GetLastError()));
    if (!EscapeCommFunction(handle, CLRRTS) && !lineControlUnsupported(GetLastError()))
        return refuse(OpenError::Other,
                      QStringLiteral("cannot clear the RTS line: ") + systemMessage(GetLastError()));

    m_port->handle = handle;
    return true;
}

void SerialPort::releaseLocksForExit()
{
    // Windows keeps no lock files: the handles go with the process. Only new opens are refused, held
    // until the process ends.
    openGuard.lock();
    processEnding = true;
}

void SerialPort::close()
{
    if (!isOpen())
        return;
    sendQueued(DrainTimeoutMs);
    CloseHandle(m_port->handle);
    m_port->handle = INVALID_HANDLE_VALUE;
    m_port->input.clear();
    m_port->output.clear();
}

bool SerialPort::isOpen() const
{
    return m_port->handle != INVALID_HANDLE_VALUE;
}

void SerialPort::discardInput()
{
    if (!isOpen())
        return;
    PurgeComm(m_port->handle, PURGE_RXCLEAR);
    // What came between the purge and now goes too.
    readInput(*m_port, 0);
    m_port->input.clear();
}

qint64 SerialPort::write(const char *data, qint64 size)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return -1;
    m_port->output.append(data, int(size));
    return size;
}

bool SerialPort::flush()
{
    // A handle without overlapped I/O has no write that cannot block: the queue goes to the system in
    // one piece at the next wait, which comes before any reply is looked for.
    return isOpen() && m_port->linkError.isEmpty();
}

qint64 SerialPort::bytesAvailable()
{
    return m_port->input.size();
}

qint64 SerialPort::read(char *data, qint64 maxSize)
{
    if (!isOpen())
        return -1;
    const int count = int(qMin<qint64>(maxSize, m_port->input.size()));
    std::memcpy(data, m_port->input.constData(), size_t(count));
    m_port->input.remove(0, count);
    return count;
}

IapPort::Wait SerialPort::waitForReadyRead(int msecs)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return Wait::LinkLost;
    QElapsedTimer timer;
    timer.start();
    if (!m_port->output.isEmpty() && !sendQueued(msecs))
        return m_port->linkError.isEmpty() ? Wait::TimedOut : Wait::LinkLost;
    const qint64 before = m_port->input.size();
    if (!readInput(*m_port, int(qMax<qint64>(0, msecs - timer.elapsed()))))
        return Wait::LinkLost;
    return m_port->input.size() > before || before > 0 ? Wait::Ready : Wait::TimedOut;
}

bool SerialPort::sendQueued(int msecs)
{
    if (!isOpen() || !m_port->linkError.isEmpty())
        return false;
    if (m_port->output.isEmpty())
        return drain(*m_port);
    if (msecs <= 0)
        return false;
    COMMTIMEOUTS timeouts = m_port->timeouts;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = DWORD(msecs);
    if (!setTimeouts(*m_port, timeouts))
        return false;
    DWORD written = 0;
    if (!WriteFile(m_port->handle, m_port->output.constData(), DWORD(m_port->output.size()), &written,
                   nullptr)) {
        m_port->linkError = failureText(GetLastError());
        return false;
    }
    // A short write is the device not taking bytes within msecs; the rest stays queued.
    m_port->output.remove(0, int(written));
    m_port->handedSinceInput += written;
    return m_port->output.isEmpty() && drain(*m_port);
}

bool SerialPort::dropQueued()
{
    if (!isOpen())
        return false;
    m_port->output.clear();
    PurgeComm(m_port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
    const bool mayHaveLeft = m_port->handedSinceInput > 0;
    m_port->handedSinceInput = 0;
    return mayHaveLeft;
}

QString SerialPort::linkErrorText() const
{
    if (!isOpen())
        return QLatin1String(porttexts::Closed);
    if (!m_port->linkError.isEmpty())
        return m_port->linkError;
    if (!m_port->output.isEmpty())
        return QLatin1String(porttexts::WriteStuck);
    return QLatin1String(porttexts::Unknown);
}
