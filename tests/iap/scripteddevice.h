#pragma once

#include "iapport.h"
#include "virtualclock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// A bootloader played from a script, on a virtual clock. It parses what the host writes into steps
// ("clear", "erase", "announce", "block N" counted from 0, "jump") and asks the responder what to send
// back for each attempt at a step.
class ScriptedDevice final : public IapPort
{
public:
    struct TimedByte
    {
        qint64 delayMs; // after the step was received
        char byte;
    };
    using Reply = QList<TimedByte>;
    using Responder = std::function<Reply(const QString &step, int attempt)>;

    static Reply ack(qint64 delayMs = 0) { return {{delayMs, 0x12}, {delayMs, 0x10}}; }

    explicit ScriptedDevice(VirtualClock *clock);

    void setResponder(Responder responder) { m_responder = std::move(responder); }
    // Bytes already waiting in the input before the host says anything.
    void preload(const QByteArray &bytes) { m_input += bytes; }
    // From this step on (its first attempt), the line is gone.
    void hangUpAt(const QString &step) { m_hangUpStep = step; }
    // The nth write call (counted from 0) takes only `taken` bytes.
    void shortWrite(int call, qint64 taken);

    QByteArray wire() const { return m_wire; }
    QStringList steps() const { return m_steps; }
    // Every write call and flush, in order: "w<size>" or "f".
    QStringList calls() const { return m_calls; }

    qint64 write(const char *data, qint64 size) override;
    bool flush() override;
    qint64 bytesAvailable() override { return m_input.size(); }
    qint64 read(char *data, qint64 maxSize) override;
    Wait waitForReadyRead(int msecs) override;
    bool sendQueued(int) override { return !m_lost; }
    QString linkErrorText() const override { return QStringLiteral("device unplugged"); }

private:
    void parse(char byte);
    void received(const QString &step);

    VirtualClock *m_clock;
    Responder m_responder;
    QByteArray m_wire;
    QStringList m_steps;
    QStringList m_calls;
    QByteArray m_input;
    QList<QPair<qint64, char>> m_pending; // absolute time, byte
    QString m_hangUpStep;
    bool m_lost = false;
    int m_shortCall = -1;
    qint64 m_shortTaken = 0;

    // Stream parser state.
    QByteArray m_line;
    bool m_inBlocks = false;
    int m_blocks = 0;
    int m_block = 0;
    int m_frameLeft = -1; // -1: expecting a length byte
    QHash<QString, int> m_attempts;
};
