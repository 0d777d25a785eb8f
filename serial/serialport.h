#pragma once

#include "iapport.h"
#include "uploadoutcome.h"

#include <QString>

#include <memory>

#ifdef Q_OS_WIN
struct Win32PortState; // serialport_win.cpp
#else
struct PosixPortState; // serialport_posix.cpp
#endif

// The flight controller's port: 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control,
// DTR asserted and RTS off, exclusive. Lives in the thread that uses it; needs no event loop. Written bytes
// are handed to the system by flush() or a wait; sendQueued() returns once they have left the system's
// buffers too (on a USB link: the transfer completed).
class SerialPort final : public IapPort
{
public:
    // Outcomes carry it as plain data.
    using OpenError = PortOpenProblem::Kind;

    // How long closing waits for queued bytes to go out.
    static constexpr int DrainTimeoutMs = 1000;

    SerialPort();
    ~SerialPort() override;

    void setPortName(const QString &devicePath);
    QString portName() const;

    bool open();
    void close();
    bool isOpen() const;
    OpenError openError() const { return m_openError; }
    QString openErrorText() const { return m_openErrorText; }

    // For a process that has to end while other threads may still be inside uploads: no port opens from
    // this call on, and the lock files of the ports this process holds are removed (their descriptors
    // go with the process). Call it right before the process ends.
    static void releaseLocksForExit();

    // Drops whatever the system or an earlier session left in the input.
    void discardInput();

    qint64 write(const char *data, qint64 size) override;
    bool flush() override;
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 maxSize) override;
    Wait waitForReadyRead(int msecs) override;
    bool sendQueued(int msecs) override;
    bool dropQueued() override;
    QString linkErrorText() const override;

private:
#ifdef Q_OS_WIN
    std::unique_ptr<Win32PortState> m_port;
#else
    // Hands written bytes to the system, waiting up to msecs when it takes no more; false when they did
    // not all go.
    bool pushOutput(int msecs);
    // Takes what the system holds without waiting; false when the line is gone.
    bool readWaiting();
    // Waits up to deciseconds tenths of a second for input on the blocking descriptor; false when the
    // line is gone.
    bool timedRead(int deciseconds);
    // Keeps bytes read from the system for the reader.
    void takeIn(const char *data, qint64 size);
    // Notes why the line failed; false.
    bool linkFailed(int error);

    std::unique_ptr<PosixPortState> m_port;
#endif
    OpenError m_openError = OpenError::None;
    QString m_openErrorText;
};
