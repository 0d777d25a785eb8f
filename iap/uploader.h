#pragma once

#include "iapport.h"
#include "iapsession.h"
#include "uploadphase.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>

Q_DECLARE_LOGGING_CATEGORY(lcIap)
// One line per exchange (a request and its reply): what a support log keeps of an upload, where lcIap
// has the protocol's lines of every reply byte.
Q_DECLARE_LOGGING_CATEGORY(lcIapExchange)

// Writes one firmware image into the flight controller through its IAP bootloader over a port that is
// already open: clear flag, erase, block count, 128-byte blocks with XOR checksums, jump. Single use.
//
// The protocol's rules are IapSession's; this is its blocking driver: it moves bytes between the session
// and the port, waits on the port as the session asks, and turns what the session reports into the
// progress signal and the diagnostic lines.
class Uploader : public QObject
{
    Q_OBJECT
public:
    enum Status
    {
        Ok = IapSession::Ok,
        WrongAck = IapSession::WrongAck,
        NoReply = IapSession::NoReply
    };

    static constexpr int BlockSize = IapSession::BlockSize;
    static constexpr int ReplyTimeoutMs = IapSession::ReplyTimeoutMs;
    static constexpr int EraseTimeoutMs = IapSession::EraseTimeoutMs;
    static constexpr int Retries = IapSession::Retries;
    static constexpr int GraceMs = IapSession::GraceMs;

    // The port is not owned and is neither opened, closed nor reconfigured here.
    Uploader(IapPort *port, const QByteArray &firmware, IapClock *clock = SteadyClock::instance());
    ~Uploader() override;

    // Where the last upload() stopped; step None after a success.
    const UploadFailure &failure() const { return m_failure; }
    // The port's words for why the line failed, when it did (a lost line, a jump not handed over).
    QString linkError() const { return m_linkError; }

    // "iap_down_" and the block count, at least five digits.
    static QByteArray blockCountCommand(int blocks);

public slots:
    int upload();

signals:
    void signal_upgradeProgressChanged(int percent);
    // Erasing, Writing (at the transfer's start and whenever the percent changes, so at most about a
    // hundred times whatever the image's size) and StartingApp, in the thread of upload().
    void signal_phaseChanged(const UploadPhase &phase);

private:
    // Hands what the port holds to the session; true when there was anything.
    bool takeInput(IapSession &session);
    void lineFailed();
    void showNote(const IapAction &note);
    // Passes the phase that the session's note tells on, as an UploadPhase.
    void passPhase(const IapSession &session, const IapAction &note);
    // A line of a label and a number, as QDebug writes them, without QDebug: see showNote().
    void showNumberLine(const char *label, uint value);
    // The exchange's line: "block 17 attempt 1: reply 12 10 (ok), 3 ms".
    void showExchange(const IapExchange &exchange);
    void appendNumber(std::int64_t value);

    IapPort *m_serialPort;
    QByteArray m_firmware;
    IapClock *m_clock;
    UploadFailure m_failure;
    QString m_linkError;
    QByteArray m_input; // reused for every read, so that a reply costs no allocation
    QString m_line;     // reused for every diagnostic line of a reply byte, likewise
    UploadPhase m_phase;
};
