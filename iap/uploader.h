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
    int fail(UploadFailure::Step step, int status, int timeoutMs);

    IapPort *m_serialPort;
    QByteArray m_firmware;
    IapClock *m_clock;
    UploadFailure m_failure;
};
