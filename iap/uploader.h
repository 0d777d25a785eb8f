#pragma once

#include "iapport.h"
#include "uploadfailure.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>

Q_DECLARE_LOGGING_CATEGORY(lcIap)

// Writes one firmware image into the flight controller through its IAP bootloader over a port that is
// already open: clear flag, erase, block count, 128-byte blocks with XOR checksums, jump. Single use.
class Uploader : public QObject
{
    Q_OBJECT
public:
    enum Status { Ok = 0, WrongAck = -5, NoReply = -138 };

    static constexpr int BlockSize = 128;
    static constexpr int ReplyTimeoutMs = 1000;
    static constexpr int EraseTimeoutMs = 20000;
    static constexpr int Retries = 5;
    // How long the host listens for stray replies after something irregular (a time-out, a wrong reply)
    // before it trusts the exchange again. A clean run never waits for it.
    static constexpr int GraceMs = ReplyTimeoutMs;
    // How long the jump may take to reach the system.
    static constexpr int JumpSendTimeoutMs = 1000;

    // The port is not owned and is neither opened, closed nor reconfigured here.
    Uploader(IapPort *port, const QByteArray &firmware, IapClock *clock = SteadyClock::instance());
    ~Uploader() override;

    // Where the last upload() stopped; step None after a success.
    const UploadFailure &failure() const { return m_failure; }

    // "iap_down_" and the block count, at least five digits.
    static QByteArray blockCountCommand(int blocks);

public slots:
    int upload();

signals:
    void signal_upgradeProgressChanged(int percent);

private:
    int program(const QByteArray &image);
    void sendCommand(const char *text, bool flushed);
    void sendFrame(const char *data, int len, char checksum);
    void writePiece(const char *data, qint64 len);
    int readAck(int timeoutMs);
    int readByte(char *target, int timeoutMs);
    int jump();

    enum class Input { Quiet, Arrived, LinkLost };
    // Waits up to msecs for any byte the host did not ask for; with 0, looks once without waiting.
    Input listen(int msecs);
    bool surplusWaiting() { return m_serialPort->bytesAvailable() > 0; }

    int fail(UploadFailure::Step step, int status, int timeoutMs);
    int failOutOfStep(UploadFailure::Step step);

    IapPort *m_serialPort;
    QByteArray m_firmware;
    IapClock *m_clock;
    UploadFailure m_failure;
    QByteArray m_reply;       // the bytes of the latest reply, for the failure record
    bool m_irregular = false; // an attempt in this upload met a time-out or a wrong reply
};
